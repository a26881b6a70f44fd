// Input listing, output naming and the overwrite check of korvane-render (see frames.h).
#include "hostsim/cli/frames.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include "hostsim/cli/errors.h"
#include "hostsim/cli/image_files.h"

namespace korvane_render {

namespace fs = std::filesystem;

Pattern Pattern::parse(const std::string& text) {
  // Only the file name holds a frame number: a folder's name is a name ("run#2/", "100%/").
  const size_t lastSlash = text.rfind('/');
  const size_t nameStart = lastSlash == std::string::npos ? 0 : lastSlash + 1;
  const std::string folder = text.substr(0, nameStart);
  const std::string name = text.substr(nameStart);
  Pattern p;
  const size_t percent = name.find('%');
  if (percent != std::string::npos) {
    size_t i = percent + 1;
    std::string digits;
    while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])))
      digits += name[i++];
    if (i < name.size() && name[i] == 'd' && digits.size() <= 2) {
      p.before = folder + name.substr(0, percent);
      p.after = name.substr(i + 1);
      p.width = digits.empty() ? 0 : std::atoi(digits.c_str());
      p.valid = p.after.find('%') == std::string::npos;
    }
    return p;
  }
  const size_t hash = name.find('#');
  if (hash != std::string::npos) {
    size_t i = hash;
    while (i < name.size() && name[i] == '#') ++i;
    p.before = folder + name.substr(0, hash);
    p.after = name.substr(i);
    p.width = static_cast<int>(i - hash);
    p.valid = p.after.find('#') == std::string::npos;
  }
  return p;
}

std::string Pattern::at(int number) const {
  std::string digits = std::to_string(number);
  // The width is a minimum: with width 4, 7 becomes 0007 and 12345 stays whole. The comparison
  // also keeps the unsigned subtraction from wrapping.
  if (static_cast<int>(digits.size()) < width) digits.insert(0, width - digits.size(), '0');
  return before + digits + after;
}

namespace {

bool isFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool isFolder(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

UsageError folderAsInput(const std::string& path) {
  return UsageError("a folder is not an input; give a file or a frame pattern: " + path);
}

// The frame numbers whose files are present, from one listing of the pattern's folder; nullopt
// when the number is not in the file name or the folder cannot be listed.
std::optional<std::set<int>> framesPresent(const Pattern& pattern) {
  if (pattern.after.find('/') != std::string::npos) return std::nullopt;
  // The added 0 gives the path a file name even when before is empty or ends in a slash; pop_back
  // takes it off again.
  const fs::path probe(pattern.before + "0");
  const fs::path folder = probe.has_parent_path() ? probe.parent_path() : fs::path(".");
  std::string namePrefix = probe.filename().string();
  namePrefix.pop_back();
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return std::nullopt;
  std::set<int> numbers;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    // At least one character must be left for the number; this also keeps the suffix position
    // computed below from wrapping under zero.
    if (name.size() <= namePrefix.size() + pattern.after.size()) continue;
    if (name.compare(0, namePrefix.size(), namePrefix) != 0) continue;
    if (name.compare(name.size() - pattern.after.size(), pattern.after.size(), pattern.after) != 0)
      continue;
    const std::string digits =
        name.substr(namePrefix.size(), name.size() - namePrefix.size() - pattern.after.size());
    // Nine digits at most fit an int, so atoi cannot overflow.
    if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](unsigned char c) {
          return std::isdigit(c) != 0;
        }))
      continue;
    const int number = std::atoi(digits.c_str());
    // Writing the number back must give the same name: with width 4, frame_12.png is left out
    // because frame 12 is frame_0012.png.
    if (baseName(pattern.at(number)) == name && entry.is_regular_file(error)) numbers.insert(number);
  }
  return numbers;
}

InputFrames listSequence(const Arguments& args, const Pattern& pattern) {
  InputFrames frames;
  frames.numbered = true;
  const std::optional<std::set<int>> present = framesPresent(pattern);
  int first = 0;
  if (args.start) {
    first = *args.start;
  } else if (present) {
    if (present->empty()) throw FileError("no frame matches " + args.inputs[0]);
    first = *present->begin();
  } else {
    while (first < 100000 && !isFile(pattern.at(first))) ++first;
  }
  frames.firstNumber = first;
  if (args.end && *args.end < first) {
    // Nothing would render and the run would still report success.
    if (!isFile(pattern.at(first))) throw FileError("no frame matches " + args.inputs[0]);
    throw UsageError("--end " + std::to_string(*args.end) + " is before the first frame " +
                     std::to_string(first) + " (" + pattern.at(first) + ")");
  }
  if (args.end) {
    // The user named the range: every frame of it must be there before anything renders.
    std::vector<int> missing;
    for (int n = first; n <= *args.end; ++n) {
      if (isFile(pattern.at(n))) frames.paths.push_back(pattern.at(n));
      else missing.push_back(n);
    }
    if (!missing.empty()) {
      std::string text = "frame " + std::to_string(missing.front()) + " is missing: " +
                         pattern.at(missing.front());
      if (missing.size() > 1)
        text += " (" + std::to_string(missing.size()) + " frames of " + std::to_string(first) +
                " to " + std::to_string(*args.end) + " are missing)";
      throw FileError(text);
    }
    return frames;
  }
  int n = first;
  for (; isFile(pattern.at(n)); ++n) frames.paths.push_back(pattern.at(n));
  if (frames.paths.empty()) {
    if (args.start) throw FileError("frame " + std::to_string(first) + " is missing: " + pattern.at(first));
    throw FileError("no frame matches " + args.inputs[0]);
  }
  if (present) {
    const auto after = present->upper_bound(n);
    if (after != present->end()) {
      InputFrames::Gap gap;
      gap.missing = n;
      gap.missingPath = pattern.at(n);
      gap.nextFound = *after;
      gap.lastFound = *present->rbegin();
      gap.framesAfter = static_cast<int>(std::distance(after, present->end()));
      frames.gap = gap;
    }
  }
  return frames;
}

}  // namespace

InputFrames listInputs(const Arguments& args) {
  if (args.inputs.size() == 1 && !isFile(args.inputs[0])) {
    if (isFolder(args.inputs[0])) throw folderAsInput(args.inputs[0]);
    const Pattern pattern = Pattern::parse(args.inputs[0]);
    if (pattern.valid) return listSequence(args, pattern);
  }
  // Files given by name end where the list ends, and one file's frame is written to the name
  // given: an --end (or a lone file's --start) would be dropped without a word.
  if (args.end)
    throw UsageError("--end " + std::to_string(*args.end) + " means nothing with " +
                     (args.inputs.size() == 1 ? "one input file" : "a list of files") +
                     ": it ends a numbered sequence (frame_%04d.png)");
  if (args.start && args.inputs.size() == 1)
    throw UsageError("--start " + std::to_string(*args.start) + " means nothing with one input "
                     "file: it starts a numbered sequence (frame_%04d.png) or numbers a list");
  InputFrames frames;
  for (const std::string& input : args.inputs) {
    if (isFolder(input)) throw folderAsInput(input);
    if (!isFile(input)) throw FileError("no such file: " + input);
    frames.paths.push_back(input);
  }
  return frames;
}

namespace {

// The names a path may go by before its file exists: its absolute path with "." and ".."
// taken out, and the path through the links of the part that exists. A folder still to be made
// leaves weakly_canonical's result unresolved ("new/../a.png"), so the first is needed; a link
// needs the second.
std::vector<std::string> namesOf(const std::string& path) {
  std::error_code error;
  std::vector<std::string> names{fs::absolute(path, error).lexically_normal().string()};
  const fs::path resolved = fs::weakly_canonical(fs::absolute(path, error), error);
  if (!error) names.push_back(resolved.lexically_normal().string());
  return names;
}

// Refuses an output that names one of the inputs, also through a link: it would be overwritten
// before (or after) it is read.
void refuseOverwrite(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
  std::set<std::string> names;
  std::set<std::pair<dev_t, ino_t>> files;
  for (const std::string& input : inputs) {
    for (std::string& name : namesOf(input)) names.insert(std::move(name));
    struct stat info;
    if (stat(input.c_str(), &info) == 0) files.insert({info.st_dev, info.st_ino});
  }
  for (const std::string& output : outputs) {
    const std::vector<std::string> outputNames = namesOf(output);
    struct stat info;
    const bool sameFile = stat(output.c_str(), &info) == 0 && files.count({info.st_dev, info.st_ino});
    const bool sameName = std::any_of(outputNames.begin(), outputNames.end(),
                                      [&](const std::string& name) { return names.count(name) > 0; });
    if (sameName || sameFile)
      throw UsageError("the output " + output + " is one of the inputs; it would be overwritten");
  }
}

// Refuses two frames written to one file (two inputs of one name into a folder): the later
// would replace the earlier while the run counts both.
void refuseSharedOutputs(const std::vector<std::string>& inputs,
                         const std::vector<std::string>& outputs) {
  std::map<std::string, size_t> firstWriter;
  for (size_t i = 0; i < outputs.size(); ++i) {
    const auto [it, added] = firstWriter.emplace(namesOf(outputs[i]).front(), i);
    if (!added)
      throw UsageError(inputs[it->second] + " and " + inputs[i] + " would both be written to " +
                       outputs[i] + "; give the output as a pattern (out_%04d.png)");
  }
}

}  // namespace

std::vector<std::string> outputPaths(const Arguments& args, const InputFrames& inputs) {
  if (args.output == "-")
    throw UsageError("-o -: no image is written to the standard output; give a file, a pattern "
                     "(out_%04d.png) or a folder");
  // An existing folder is a folder whatever its name, and the name given for one file's frame is
  // that file's name: only a sequence or several inputs are numbered into a pattern.
  const bool namesAFolder = isFolder(args.output) || args.output.back() == '/';
  const bool severalFrames = inputs.numbered || inputs.paths.size() > 1;
  const Pattern pattern = severalFrames && !namesAFolder ? Pattern::parse(args.output) : Pattern{};
  std::vector<std::string> paths;
  if (pattern.valid) {
    // A frame keeps its number: frames 100 to 102 become out_0100 to out_0102.
    const int first = inputs.numbered ? inputs.firstNumber : args.start.value_or(0);
    for (size_t i = 0; i < inputs.paths.size(); ++i)
      paths.push_back(pattern.at(first + static_cast<int>(i)));
  } else if (namesAFolder || (inputs.paths.size() > 1 && !outputFileType(args.output))) {
    // Several frames into a name without an image file type: a folder, made when missing.
    std::string folder = args.output;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    for (const std::string& input : inputs.paths) paths.push_back(folder + "/" + baseName(input));
  } else if (inputs.paths.size() == 1) {
    paths.push_back(args.output);
  } else {
    throw UsageError("with several frames the output is a pattern (out_%04d.png) or a folder, not "
                     "the file " + args.output);
  }
  refuseOverwrite(inputs.paths, paths);
  refuseSharedOutputs(inputs.paths, paths);
  return paths;
}

}  // namespace korvane_render
