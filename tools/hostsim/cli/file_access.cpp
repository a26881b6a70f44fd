// File reading and writing with the system's reasons, and the checks before a render (see
// file_access.h).
#include "hostsim/cli/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "hostsim/cli/errors.h"

namespace korvane_render {

namespace fs = std::filesystem;

std::string systemReason(int error) { return std::strerror(error); }

namespace {

FileError readError(const std::string& path, int error) {
  return FileError("cannot read the image " + path + ": " + systemReason(error));
}

FileError writeError(const std::string& path, int error) {
  return FileError("cannot write " + path + ": " + systemReason(error));
}

// Closes the descriptor when the scope ends, unless it was closed (and its result checked) before.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    const int result = ::close(fd);
    fd = -1;
    return result;
  }
};

// A link whose target is missing: writing through it would make a file (or fail to make a
// folder) somewhere the user never named, after the frame has rendered.
void refuseDanglingLink(const std::string& output, const fs::path& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return;
  std::error_code error;
  const fs::path target = fs::read_symlink(path, error);
  const std::string what = path == fs::path(output) ? "it" : path.string();
  throw FileError("cannot write " + output + ": " + what +
                  (error ? " is a link whose target does not exist"
                         : " is a link to " + target.string() + ", which does not exist"));
}

// Where a missing output's folders would be made: the nearest folder on its way that exists, and
// the names still to be made under it (the output's own name last). Throws for a part of the way
// that cannot be looked at or is not a folder.
fs::path existingFolderOnTheWay(const std::string& output, std::vector<std::string>& missing) {
  fs::path path(output);
  missing.push_back(path.filename().string());
  fs::path folder = path.parent_path();
  for (;;) {
    const fs::path probe = folder.empty() ? fs::path(".") : folder;
    struct stat info;
    if (::stat(probe.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) throw writeError(output, ENOTDIR);
      return probe;
    }
    if (errno != ENOENT || folder.empty() || folder == folder.root_path()) throw writeError(output, errno);
    refuseDanglingLink(output, folder);
    missing.push_back(folder.filename().string());
    folder = folder.parent_path();
  }
}

void checkOutputWritable(const std::string& output) {
  if (output.size() >= PATH_MAX) throw writeError(output, ENAMETOOLONG);
  struct stat info;
  fs::path folder;
  if (::stat(output.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) throw writeError(output, EISDIR);
    if (::access(output.c_str(), W_OK) != 0) throw writeError(output, errno);
    folder = fs::path(output).parent_path();
    if (folder.empty()) folder = ".";
  } else {
    if (errno != ENOENT) throw writeError(output, errno);
    refuseDanglingLink(output, output);
    std::vector<std::string> missing;
    folder = existingFolderOnTheWay(output, missing);
    if (::access(folder.c_str(), W_OK | X_OK) != 0) throw writeError(output, errno);
    errno = 0;
    const long nameMax = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    for (const std::string& name : missing)
      if (nameMax > 0 && static_cast<long>(name.size()) > nameMax) throw writeError(output, ENAMETOOLONG);
  }
  struct statvfs disk;
  if (::statvfs(folder.c_str(), &disk) == 0 && !(disk.f_flag & ST_RDONLY)) {
    // The superuser may still fill the blocks kept back from others.
    const auto freeBlocks = ::geteuid() == 0 ? disk.f_bfree : disk.f_bavail;
    if (freeBlocks == 0) throw writeError(output, ENOSPC);
  }
}

}  // namespace

std::vector<uint8_t> readWholeFile(const std::string& path) {
  Descriptor file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) throw readError(path, errno);
  struct stat info;
  if (::fstat(file.fd, &info) != 0) throw readError(path, errno);
  if (S_ISDIR(info.st_mode)) throw readError(path, EISDIR);
  std::vector<uint8_t> bytes;
  bytes.reserve(S_ISREG(info.st_mode) ? static_cast<size_t>(info.st_size) : 0);
  uint8_t buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw readError(path, errno);
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

void writeWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  Descriptor file;
  file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (file.fd < 0) throw writeError(path, errno);
  int error = 0;
  for (size_t done = 0; done < bytes.size() && error == 0;) {
    const ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    else done += static_cast<size_t>(n);
  }
  struct stat info;
  const bool regular = ::fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode);
  // A file system may report a full disk only when the file is closed.
  if (file.release() != 0 && error == 0) error = errno;
  if (error == 0) return;
  // A truncated picture must not pass for a frame written.
  if (regular) ::unlink(path.c_str());
  throw writeError(path, error);
}

void checkInputsReadable(const std::vector<std::string>& inputs) {
  for (const std::string& input : inputs)
    if (::access(input.c_str(), R_OK) != 0) throw readError(input, errno);
}

void checkOutputsWritable(const std::vector<std::string>& outputs) {
  for (const std::string& output : outputs) checkOutputWritable(output);
}

}  // namespace korvane_render
