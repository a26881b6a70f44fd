// korvane-render: renders image files or a numbered image sequence through an effect module's
// EffectMain with the simulated host, as After Effects (smart render) or Premiere Pro (Render)
// would. Parameters are set by their display names as the module declares them at Params Setup,
// so nothing of the effect is compiled in.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "hostsim/hostsim.h"

namespace {

constexpr const char* kProgram = "korvane-render";

struct Arguments {
  std::string module = KORVANE_DEFAULT_MODULE;
  hostsim::Mode mode = hostsim::Mode::afterEffects;
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<std::string> inputs;
  std::string output;
  std::optional<int> start;
  std::optional<int> end;
  int downsample = 1;
  A_u_long timeScale = 24;
  bool help = false;
};

void printUsage() {
  std::cout <<
      "Usage: korvane-render [options] INPUT... -o OUTPUT\n"
      "\n"
      "Renders image files through the effect module, one frame per input in the order given, or a\n"
      "numbered sequence when INPUT holds a frame-number pattern (frame_%04d.png or frame_####.png).\n"
      "Inputs: 8 or 16-bit PNG, 32-bit float TIFF (any format OpenCV reads). Outputs keep the\n"
      "input's bit depth. With several frames OUTPUT is a pattern or an existing folder.\n"
      "\n"
      "Options:\n"
      "  -o, --output PATH     output file, pattern or folder\n"
      "  -p, --param NAME=VALUE  set a parameter by its display name: a choice name, on/off, a\n"
      "                        number or x,y (repeatable), e.g. -p \"Model=Accurate 2023\"\n"
      "  --host ae|pp          After Effects (smart render, the default) or Premiere Pro (Render)\n"
      "  --start N, --end N    frame numbers of a sequence pattern (default: from 0, or the first\n"
      "                        file found, up to the last consecutive file)\n"
      "  --downsample N        render at 1/N resolution\n"
      "  --fps N               frames per second of the sequence (default 24)\n"
      "  --module PATH         the effect module (default " KORVANE_DEFAULT_MODULE ")\n"
      "  -h, --help            this text and the module's parameters\n";
}

std::optional<int> parseInt(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || value < -1000000000L || value > 1000000000L) return std::nullopt;
  return static_cast<int>(value);
}

// Throws std::invalid_argument with the reason.
Arguments parseArguments(int argc, char** argv) {
  Arguments args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    auto number = [&](int low) {
      const std::string text = value();
      const auto n = parseInt(text);
      if (!n || *n < low) throw std::invalid_argument(arg + " takes a number, not \"" + text + "\"");
      return *n;
    };
    if (arg == "-h" || arg == "--help") {
      args.help = true;
    } else if (arg == "-o" || arg == "--output") {
      args.output = value();
    } else if (arg == "-p" || arg == "--param") {
      const std::string setting = value();
      const size_t eq = setting.find('=');
      if (eq == std::string::npos || eq == 0)
        throw std::invalid_argument("a parameter is set as NAME=VALUE, not \"" + setting + "\"");
      args.params.emplace_back(setting.substr(0, eq), setting.substr(eq + 1));
    } else if (arg == "--host") {
      const std::string host = value();
      if (host == "ae") args.mode = hostsim::Mode::afterEffects;
      else if (host == "pp") args.mode = hostsim::Mode::premierePro;
      else throw std::invalid_argument("--host takes ae or pp, not \"" + host + "\"");
    } else if (arg == "--module") {
      args.module = value();
    } else if (arg == "--start") {
      args.start = number(0);
    } else if (arg == "--end") {
      args.end = number(0);
    } else if (arg == "--downsample") {
      args.downsample = number(1);
    } else if (arg == "--fps") {
      args.timeScale = static_cast<A_u_long>(number(1));
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      throw std::invalid_argument("unknown option " + arg);
    } else {
      args.inputs.push_back(arg);
    }
  }
  return args;
}

bool isFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool isFolder(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A frame-number pattern: printf style (%d, %04d) or a run of '#' (one digit each).
struct Pattern {
  std::string before, after;
  int width = 0;
  bool valid = false;

  static Pattern parse(const std::string& text) {
    Pattern p;
    const size_t percent = text.find('%');
    if (percent != std::string::npos) {
      size_t i = percent + 1;
      std::string digits;
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) digits += text[i++];
      if (i < text.size() && text[i] == 'd') {
        p.before = text.substr(0, percent);
        p.after = text.substr(i + 1);
        p.width = digits.empty() ? 0 : std::atoi(digits.c_str());
        p.valid = p.after.find('%') == std::string::npos;
      }
      return p;
    }
    const size_t hash = text.find('#');
    if (hash != std::string::npos) {
      size_t i = hash;
      while (i < text.size() && text[i] == '#') ++i;
      p.before = text.substr(0, hash);
      p.after = text.substr(i);
      p.width = static_cast<int>(i - hash);
      p.valid = p.after.find('#') == std::string::npos;
    }
    return p;
  }

  std::string at(int number) const {
    std::string digits = std::to_string(number);
    if (static_cast<int>(digits.size()) < width) digits.insert(0, width - digits.size(), '0');
    return before + digits + after;
  }
};

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads an image into the host world format its depth maps to: 8-bit ARGB32, 16-bit ARGB64
// (0..65535 scaled to the host's 0..32768), anything else as float ARGB128.
hostsim::Image readImage(const std::string& path) {
  cv::Mat mat = cv::imread(path, cv::IMREAD_UNCHANGED);
  if (mat.empty()) throw std::runtime_error("cannot read the image " + path);
  const int channels = mat.channels();
  if (channels != 1 && channels != 3 && channels != 4)
    throw std::runtime_error(path + " has " + std::to_string(channels) + " channels");
  PF_PixelFormat format;
  double scale;
  switch (mat.depth()) {
    case CV_8U: format = PF_PixelFormat_ARGB32; scale = 1.0 / 255.0; break;
    case CV_16U: format = PF_PixelFormat_ARGB64; scale = 1.0 / 65535.0; break;
    case CV_32F: format = PF_PixelFormat_ARGB128; scale = 1.0; break;
    default:
      mat.convertTo(mat, CV_32F);
      format = PF_PixelFormat_ARGB128;
      scale = 1.0;
  }
  cv::Mat floats;
  mat.convertTo(floats, CV_MAKETYPE(CV_32F, channels), scale);
  std::vector<float> rgba(static_cast<size_t>(mat.cols) * mat.rows * 4);
  for (int y = 0; y < mat.rows; ++y) {
    const float* row = floats.ptr<float>(y);
    for (int x = 0; x < mat.cols; ++x) {
      float* out = &rgba[(static_cast<size_t>(y) * mat.cols + x) * 4];
      const float* in = row + static_cast<size_t>(x) * channels;
      if (channels == 1) {
        out[0] = out[1] = out[2] = in[0];
        out[3] = 1.0f;
      } else {
        out[0] = in[2];  // OpenCV keeps B, G, R(, A)
        out[1] = in[1];
        out[2] = in[0];
        out[3] = channels == 4 ? in[3] : 1.0f;
      }
    }
  }
  return hostsim::Image::fromRgba(mat.cols, mat.rows, rgba, format);
}

// Writes a world's pixels with the depth of its format: 8-bit, 16-bit (0..32768 scaled to
// 0..65535) or float. A float frame goes to a 16-bit file when the file type holds no floats.
void writeImage(const std::string& path, const hostsim::Image& image) {
  const std::vector<float> rgba = image.toRgba();
  cv::Mat floats(image.height, image.width, CV_32FC4);
  for (int y = 0; y < image.height; ++y) {
    float* row = floats.ptr<float>(y);
    for (int x = 0; x < image.width; ++x) {
      const float* in = &rgba[(static_cast<size_t>(y) * image.width + x) * 4];
      row[x * 4 + 0] = in[2];
      row[x * 4 + 1] = in[1];
      row[x * 4 + 2] = in[0];
      row[x * 4 + 3] = in[3];
    }
  }
  std::string extension = path.substr(path.rfind('.') == std::string::npos ? path.size() : path.rfind('.'));
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool floatFile = extension == ".tif" || extension == ".tiff" || extension == ".exr" ||
                         extension == ".pfm" || extension == ".hdr";
  cv::Mat out;
  if (image.format == PF_PixelFormat_ARGB32) {
    floats.convertTo(out, CV_8UC4, 255.0);
  } else if (image.format == PF_PixelFormat_ARGB64 || !floatFile) {
    floats.convertTo(out, CV_16UC4, 65535.0);
  } else {
    out = floats;
  }
  // A user names the output folder with the file pattern; it need not exist yet.
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code error;
  if (!folder.empty()) std::filesystem::create_directories(folder, error);
  if (error) throw std::runtime_error("cannot make folder " + folder.string() + ": " + error.message());
  bool written = false;
  try {
    written = cv::imwrite(path, out);
  } catch (const cv::Exception& e) {
    throw std::runtime_error("cannot write " + path + ": " + e.what());
  }
  if (!written) throw std::runtime_error("cannot write " + path);
}

// Frames read on demand; a small window is kept so that neighbouring frames asked for by a
// temporal effect are not read again for every frame.
class FrameSource {
 public:
  explicit FrameSource(std::vector<std::string> paths) : paths_(std::move(paths)) {}

  int count() const { return static_cast<int>(paths_.size()); }
  const std::string& path(int index) const { return paths_[static_cast<size_t>(index)]; }

  std::shared_ptr<const hostsim::Image> frame(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = cache_.find(index);
    if (it != cache_.end()) return it->second;
    auto image = std::make_shared<const hostsim::Image>(readImage(path(index)));
    cache_[index] = image;
    while (cache_.size() > kWindow) {
      // Drop the frame farthest from the one just asked for.
      auto far = std::max_element(cache_.begin(), cache_.end(), [index](const auto& a, const auto& b) {
        return std::abs(a.first - index) < std::abs(b.first - index);
      });
      cache_.erase(far);
    }
    return image;
  }

 private:
  static constexpr size_t kWindow = 9;
  std::vector<std::string> paths_;
  std::mutex mutex_;
  std::map<int, std::shared_ptr<const hostsim::Image>> cache_;
};

std::vector<std::string> inputPaths(const Arguments& args) {
  if (args.inputs.size() == 1 && !isFile(args.inputs[0])) {
    const Pattern pattern = Pattern::parse(args.inputs[0]);
    if (pattern.valid) {
      int first = args.start.value_or(0);
      if (!args.start) {
        while (first < 100000 && !isFile(pattern.at(first))) ++first;  // first file present
      }
      std::vector<std::string> paths;
      for (int n = first; args.end ? n <= *args.end : isFile(pattern.at(n)); ++n) paths.push_back(pattern.at(n));
      if (paths.empty()) throw std::invalid_argument("no frame matches " + args.inputs[0]);
      return paths;
    }
  }
  for (const std::string& input : args.inputs)
    if (!isFile(input)) throw std::invalid_argument("no such file: " + input);
  return args.inputs;
}

std::vector<std::string> outputPaths(const Arguments& args, const std::vector<std::string>& inputs) {
  const Pattern pattern = Pattern::parse(args.output);
  std::vector<std::string> paths;
  if (pattern.valid) {
    const int first = args.start.value_or(0);
    for (size_t i = 0; i < inputs.size(); ++i) paths.push_back(pattern.at(first + static_cast<int>(i)));
  } else if (isFolder(args.output)) {
    for (const std::string& input : inputs) paths.push_back(args.output + "/" + baseName(input));
  } else if (inputs.size() == 1) {
    paths.push_back(args.output);
  } else {
    throw std::invalid_argument("with several frames the output is a pattern (out_%04d.png) or a folder");
  }
  return paths;
}

std::string kindText(const hostsim::ParamInfo& info) {
  switch (info.type) {
    case PF_Param_POPUP: return "choice";
    case PF_Param_CHECKBOX: return "on/off";
    case PF_Param_SLIDER: return "integer";
    case PF_Param_FLOAT_SLIDER: return "number";
    case PF_Param_POINT: return "point x,y";
    case PF_Param_LAYER: return "layer";
    default: return "";
  }
}

void printParams(hostsim::Host& host) {
  std::cout << "\nParameters of " << host.modulePath() << ":\n";
  int depth = 0;
  for (const hostsim::ParamInfo& info : host.params()) {
    if (info.index == 0) continue;  // the input layer, given by the inputs
    const std::string indent(2 + 2 * static_cast<size_t>(depth), ' ');
    if (info.type == PF_Param_GROUP_START) {
      std::cout << indent << "[" << info.name << "]\n";
      ++depth;
      continue;
    }
    if (info.type == PF_Param_GROUP_END) {
      depth = std::max(0, depth - 1);
      continue;
    }
    std::cout << indent << "\"" << info.name << "\" (" << kindText(info) << ", default "
              << host.paramValueText(info.index) << ")";
    const PF_ParamDef& def = info.definition;
    if (info.type == PF_Param_POPUP) {
      std::cout << ": ";
      for (size_t i = 0; i < info.choices.size(); ++i) std::cout << (i ? " | " : "") << info.choices[i];
    } else if (info.type == PF_Param_SLIDER) {
      std::cout << ": " << def.u.sd.valid_min << " to " << def.u.sd.valid_max;
    } else if (info.type == PF_Param_FLOAT_SLIDER) {
      std::cout << ": " << def.u.fs_d.valid_min << " to " << def.u.fs_d.valid_max;
    }
    std::cout << "\n";
  }
}

void reportMessage(const std::string& message) {
  if (!message.empty()) std::cerr << kProgram << ": message from the effect: " << message << "\n";
}

// Loads the module and runs the set-up commands; exits on failure.
void setUp(hostsim::Host& host) {
  const hostsim::CommandOutcome global = host.globalSetup();
  reportMessage(global.message);
  if (global.code != PF_Err_NONE)
    throw std::runtime_error("Global Setup failed with host code " + std::to_string(global.code));
  const hostsim::CommandOutcome params = host.paramsSetup();
  if (params.code != PF_Err_NONE)
    throw std::runtime_error("Params Setup failed with host code " + std::to_string(params.code) +
                             (params.message.empty() ? "" : ": " + params.message));
}

int run(const Arguments& args) {
  if (args.help) {
    printUsage();
    try {
      hostsim::Host host(args.module, args.mode);
      setUp(host);
      printParams(host);
      host.globalSetdown();
    } catch (const std::exception& e) {
      std::cerr << "\n" << kProgram << ": cannot list the parameters: " << e.what() << "\n";
      return 1;
    }
    return 0;
  }
  if (args.inputs.empty()) throw std::invalid_argument("no input given (see --help)");
  if (args.output.empty()) throw std::invalid_argument("no output given (-o)");

  const std::vector<std::string> inputs = inputPaths(args);
  const std::vector<std::string> outputs = outputPaths(args, inputs);
  auto source = std::make_shared<FrameSource>(inputs);

  hostsim::Host host(args.module, args.mode);
  setUp(host);
  for (const auto& [name, value] : args.params) host.setParam(name, value);
  const hostsim::CommandOutcome sequence = host.sequenceSetup();
  if (sequence.code != PF_Err_NONE)
    throw std::runtime_error("Sequence Setup failed with host code " + std::to_string(sequence.code) +
                             (sequence.message.empty() ? "" : ": " + sequence.message));

  hostsim::Clip clip;
  clip.frameCount = source->count();
  clip.frame = [source](int index) { return source->frame(index); };
  clip.timeScale = args.timeScale;
  clip.timeStep = 1;

  int failure = 0;
  const int count = source->count();
  for (int i = 0; i < count; ++i) {
    if (count > 1) std::cerr << "\r" << kProgram << ": frame " << (i + 1) << "/" << count << std::flush;
    hostsim::RenderOptions options;
    options.time = i * clip.timeStep;
    options.downsampleX = {1, static_cast<A_u_long>(args.downsample)};
    options.downsampleY = {1, static_cast<A_u_long>(args.downsample)};
    const hostsim::RenderOutcome outcome = host.renderFrame(clip, options);
    if (outcome.code != PF_Err_NONE) {
      if (count > 1) std::cerr << "\n";
      std::cerr << kProgram << ": rendering " << source->path(i) << " failed with host code "
                << outcome.code;
      if (!outcome.message.empty()) std::cerr << ": " << outcome.message;
      std::cerr << "\n";
      failure = 1;
      break;
    }
    reportMessage(outcome.message);
    if (outcome.output.empty()) throw std::runtime_error("the effect gave no output for " + source->path(i));
    writeImage(outputs[static_cast<size_t>(i)], outcome.output);
  }
  if (count > 1 && !failure) std::cerr << "\n";
  host.sequenceSetdown();
  host.globalSetdown();
  return failure;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parseArguments(argc, argv));
  } catch (const std::exception& e) {
    std::cerr << kProgram << ": " << e.what() << "\n";
    return 2;
  }
}
