// The Host object of the simulated host: loading the module (optionally a private copy of it)
// and finding EffectMain, the handles the host hands out, and the sequence data it keeps for the
// effect between commands. The one live Host is reachable through gActive, because suite
// functions carry no reference to their host.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "hostsim/host_impl.h"

namespace hostsim {

std::atomic<Host::Impl*> gActive{nullptr};

namespace {

constexpr uint8_t kFreshHandlePattern = 0xA5;

// In the process's temporary folder (TMPDIR, else /tmp), where test runs keep their files.
std::string privateCopyOf(const std::string& path) {
  std::string folder = (std::filesystem::temp_directory_path() / "hostsim-module-XXXXXX").string();
  if (!mkdtemp(folder.data())) throw std::runtime_error("cannot make a folder for the module copy");
  const std::string copy = folder + "/module.so";
  std::ifstream from(path, std::ios::binary);
  std::ofstream to(copy, std::ios::binary);
  to << from.rdbuf();
  if (!from || !to) {
    std::remove(copy.c_str());
    rmdir(folder.c_str());
    throw std::runtime_error("cannot copy the module " + path);
  }
  return copy;
}

}  // namespace

Host::Host(const std::string& modulePath, Mode mode) : Host(modulePath, mode, Options{}) {}

Host::Host(const std::string& modulePath, Mode mode, Options options)
    : impl_(std::make_unique<Impl>()) {
  impl_->mode = mode;
  impl_->path = modulePath;
  impl_->utils.copy = timed<&Impl::copyWorld>;
  impl_->utils.get_platform_data = timed<&Impl::getPlatformData>;
  impl_->utils.ansi.strcpy = timed<&Impl::ansiStrcpy>;
  impl_->utils.ansi.sprintf = &Impl::ansiSprintf;
  impl_->broker.acquire_suite = timed<&Impl::acquireSuite>;
  impl_->broker.release_suite = timed<&Impl::releaseSuite>;

  Impl* expected = nullptr;
  if (!gActive.compare_exchange_strong(expected, impl_.get()))
    throw std::logic_error("another hostsim::Host is alive in this process");

  std::string loadPath = modulePath;
  if (options.privateCopy) {
    try {
      loadPath = privateCopyOf(modulePath);
    } catch (...) {
      gActive.store(nullptr);
      throw;
    }
  }
  // The image stays mapped after dlclose: the libraries the module brought along outlive any
  // Host in the exit order and keep objects whose code lies in it (spdlog's registry destroys
  // the module's loggers from an exit handler), so unmapping it at exit would crash there.
  impl_->module = dlopen(loadPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  const char* loadError = impl_->module ? nullptr : dlerror();
  if (options.privateCopy) {
    // The loaded image stays mapped; the file is not needed any more.
    std::remove(loadPath.c_str());
    rmdir(loadPath.substr(0, loadPath.rfind('/')).c_str());
  }
  if (!impl_->module) {
    gActive.store(nullptr);
    throw std::runtime_error("cannot load the module " + modulePath + ": " +
                             (loadError ? loadError : "unknown error"));
  }
  impl_->effectMain = reinterpret_cast<PF_EffectMainFunc>(dlsym(impl_->module, "EffectMain"));
  if (!impl_->effectMain) {
    dlclose(impl_->module);
    gActive.store(nullptr);
    throw std::runtime_error("the module " + modulePath + " has no EffectMain");
  }
}

Host::~Host() {
  for (auto& entry : impl_->handles) std::free(entry.second->block);
  impl_->handles.clear();
  for (const void* effect : impl_->aegpEffects) delete static_cast<const char*>(effect);
  impl_->aegpEffects.clear();
  if (impl_->module) dlclose(impl_->module);
  gActive.store(nullptr);
}

PF_Handle Host::Impl::newHandle(size_t size) {
  auto record = std::make_unique<HandleRecord>();
  record->size = size;
  record->block = std::malloc(size == 0 ? 1 : size);
  if (!record->block) return nullptr;
  std::memset(record->block, kFreshHandlePattern, size == 0 ? 1 : size);
  PF_Handle handle = &record->block;
  std::lock_guard<std::mutex> lock(mutex);
  handles.emplace(handle, std::move(record));
  return handle;
}

bool Host::Impl::disposeHandle(PF_Handle handle) {
  std::unique_ptr<HandleRecord> record;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = handles.find(handle);
    if (it == handles.end()) return false;
    record = std::move(it->second);
    handles.erase(it);
  }
  std::free(record->block);
  return true;
}

std::vector<uint8_t> Host::Impl::bytesOf(PF_Handle handle) const {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = handles.find(handle);
  if (it == handles.end()) return {};
  const auto* block = static_cast<const uint8_t*>(it->second->block);
  return std::vector<uint8_t>(block, block + it->second->size);
}

PF_OutData Host::globalSetupOut() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->globalOut;
}

PF_Handle Host::sequenceData() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->sequence;
}

std::vector<uint8_t> Host::sequenceDataBytes() const { return impl_->bytesOf(sequenceData()); }

void Host::setFlatSequenceData(const std::vector<uint8_t>& bytes) {
  PF_Handle handle = impl_->newHandle(bytes.size());
  if (!handle) throw std::bad_alloc();
  if (!bytes.empty()) std::memcpy(*handle, bytes.data(), bytes.size());
  PF_Handle previous;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    previous = impl_->projectFlatData;
    impl_->projectFlatData = handle;
  }
  if (previous) impl_->disposeHandle(previous);
}

std::vector<uint8_t> Host::lastFlattenedSequenceData() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->lastFlattened;
}

std::vector<uint8_t> Host::handleBytes(PF_Handle handle) const { return impl_->bytesOf(handle); }

}  // namespace hostsim
