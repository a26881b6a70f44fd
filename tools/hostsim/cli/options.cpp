// Parsing of korvane-render's options and its usage text (see options.h).
#include "hostsim/cli/options.h"

#include <cerrno>
#include <cstdlib>

#include "hostsim/cli/errors.h"

namespace korvane_render {

// Turns the command line into an Arguments value and prints the help text. parseArguments walks
// argv once, and its two local helpers advance the loop's own index when they take an option's
// value, so that value is not examined as an option itself. The first problem met throws
// UsageError; rules that join two options wait until the loop is over, since options may come in
// any order. Nothing here opens a file or loads the module.
void printUsage(std::FILE* out, const std::string& consoleFolder) {
  // The text is a printf format: a literal percent sign has to be doubled, and its two %s take the
  // default module path and then consoleFolder, in that order.
  std::fprintf(out,
      "Usage: korvane-render [options] [--] INPUT... -o OUTPUT\n"
      "\n"
      "Renders image files through the effect module, one frame per input in the order given, or a\n"
      "numbered sequence when INPUT holds a frame-number pattern (frame_%%04d.png or frame_####.png).\n"
      "Inputs: 8 or 16-bit PNG, TIFF of float or integer samples (any integer type, scaled by its\n"
      "range), any format OpenCV reads; an input that does not decode whole is unreadable; their\n"
      "alpha is not kept.\n"
      "Outputs: PNG (8, 16-bit), TIFF (8, 16-bit, float), OpenEXR (float), WebP, JPEG, BMP (8-bit);\n"
      "WebP holds at most 16383 pixels on a side, JPEG 65500.\n"
      "Frames render in the most bits the output's file type holds (float for OpenEXR and TIFF,\n"
      "16 for PNG) or the input's when deeper, unless --bits says; an output then keeps the render's\n"
      "depth where its type holds it, else the most it holds. EXIF orientation is applied on read.\n"
      "One input file's frame is written to OUTPUT as named. With several frames OUTPUT is a\n"
      "pattern (out_%%04d.png or out_####.png, in the file name) or a folder, made when missing;\n"
      "an existing folder is a folder whatever its name (run#2/).\n"
      "\n"
      "Options:\n"
      "  -o, --output PATH     output file, pattern or folder (never one of the inputs)\n"
      "  -p, --param NAME=VALUE  set a parameter by its display name (repeatable), e.g.\n"
      "                        -p \"Model=Accurate 2023\": a choice by its name or its position\n"
      "                        (counting from 1), on/off, a number, or x,y for a point\n"
      "                        (each from -32768 to under 32768)\n"
      "  --host ae|pp          After Effects (smart render, the default) or Premiere Pro (Render)\n"
      "  --start N, --end N    frame numbers of a sequence pattern (default: the first file found,\n"
      "                        up to the last consecutive file; a gap is reported); an output\n"
      "                        pattern numbers each frame as its input is numbered. --start also\n"
      "                        numbers a list of files; neither goes with one input file, nor\n"
      "                        --end with a list\n"
      "  --downsample N        render at 1/N resolution (1 or more; points stay in full-size pixels)\n"
      "  --bits 8|16|32        render in 8 or 16 bits or float, as a project's depth sets it\n"
      "  --fps N               frames per second of the sequence (default 24)\n"
      "  --module PATH         the effect module (default %s)\n"
      "  -v, --verbose         show the module's console output live\n"
      "  -q, --quiet           print errors only\n"
      "  -h, --help            this text and the module's parameters\n"
      "  --                    ends the options: every later argument but -o PATH is an input,\n"
      "                        also one that begins with - (korvane-render -- -a.png -o d.png)\n"
      "\n"
      "The module's console output (its log lines, libtorch's warnings) goes to a file of each\n"
      "run's own, console-DATE-TIME-PROCESS.txt (a run names it as it starts), in\n"
      "  %s\n"
      "When that file cannot be made, the reason is said and the output stays on the terminal\n"
      "(with --quiet it is dropped).\n"
      "\n"
      "Exit codes: 0 success, 1 a render failed in the effect, 2 usage error, 3 input/output\n"
      "error (an input missing, unreadable or damaged, an output not writable), 130 interrupted;\n"
      "a frame that does not fit in memory ends with 1.\n",
      KORVANE_DEFAULT_MODULE, consoleFolder.c_str());
}

namespace {

// Accepts a whole decimal number and nothing after it: "12x" stops at the x and gives nullopt. As
// strtol does, it lets leading spaces and a sign pass, so "+5" is 5.
std::optional<long> parseWhole(const std::string& text) {
  // Without this test "" would pass as 0, because strtol would stop at once on the terminating
  // zero.
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an older ERANGE would
  // otherwise be taken for this call's.
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  // The bound of a thousand million fits a 32-bit int, so the cast in number loses nothing.
  if (*end != '\0' || errno == ERANGE || value < -1000000000L || value > 1000000000L)
    return std::nullopt;
  return value;
}

}  // namespace

// A repeated option overwrites its earlier value, while -p settings and inputs pile up in the
// order given. Missing inputs or a missing output do not throw here; those fields simply stay
// empty.
Arguments parseArguments(int argc, char** argv) {
  Arguments args;
  bool quiet = false;
  bool verbose = false;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument whatever it looks like, so "-o -q" names an output "-q" and does not
    // turn quiet on. Each call moves i forward, so an option must call it once.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError(arg + " needs a value");
      return argv[++i];
    };
    // low is the smallest value allowed: 0 for frame numbers, 1 for the divisor and the frame
    // rate. "--start -5" is therefore read as a number and refused as too low, not as an unknown
    // option.
    auto number = [&](int low) {
      const std::string text = value();
      const auto n = parseWhole(text);
      if (!n) throw UsageError(arg + " takes a whole number, not \"" + text + "\"");
      if (*n < low)
        throw UsageError(arg + " must be " + std::to_string(low) + " or more, not " + text);
      return static_cast<int>(*n);
    };
    // After "--" a name that begins with '-' is an input; the output may still be named, as
    // the usage line puts it last.
    if (optionsEnded && arg != "-o" && arg != "--output") {
      args.inputs.push_back(arg);
    } else if (arg == "--") {
      // A second "--" no longer gets here and becomes an input.
      optionsEnded = true;
    } else if (arg == "-h" || arg == "--help") {
      // Parsing goes on after the flag is set, so a bad option later in the line still throws.
      args.help = true;
    } else if (arg == "-o" || arg == "--output") {
      args.output = value();
    } else if (arg == "-p" || arg == "--param") {
      const std::string setting = value();
      // Splits at the first "=", so the value may hold more of them: "A=b=c" sets A to "b=c". An
      // empty value is accepted, an empty name is not.
      const size_t eq = setting.find('=');
      if (eq == std::string::npos || eq == 0)
        throw UsageError("a parameter is set as NAME=VALUE, not \"" + setting + "\"");
      args.params.emplace_back(setting.substr(0, eq), setting.substr(eq + 1));
    } else if (arg == "--host") {
      const std::string host = value();
      if (host == "ae") args.mode = hostsim::Mode::afterEffects;
      else if (host == "pp") args.mode = hostsim::Mode::premierePro;
      else throw UsageError("--host takes ae or pp, not \"" + host + "\"");
    } else if (arg == "--module") {
      args.module = value();
    } else if (arg == "--start") {
      args.start = number(0);
    } else if (arg == "--end") {
      args.end = number(0);
    } else if (arg == "--downsample") {
      args.downsample = number(1);
    } else if (arg == "--bits") {
      // Compared as text, which also refuses spellings such as "+8" or "016" that number would
      // take. RenderDepth relies on bits being one of these three.
      const std::string text = value();
      if (text != "8" && text != "16" && text != "32")
        throw UsageError("--bits takes 8, 16 or 32, not \"" + text + "\"");
      args.bits = std::atoi(text.c_str());
    } else if (arg == "--fps") {
      // The lower bound of 1 keeps the cast to an unsigned type from wrapping a negative number.
      args.timeScale = static_cast<A_u_long>(number(1));
    } else if (arg == "-v" || arg == "--verbose") {
      verbose = true;
    } else if (arg == "-q" || arg == "--quiet") {
      quiet = true;
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      // A lone "-" and an empty argument do not match this branch and are kept as inputs.
      throw UsageError("unknown option " + arg + " (see --help)");
    } else {
      args.inputs.push_back(arg);
    }
  }
  if (quiet && verbose) throw UsageError("--quiet and --verbose exclude each other");
  if (quiet) args.verbosity = Verbosity::quiet;
  if (verbose) args.verbosity = Verbosity::verbose;
  // Equal numbers pass and mean a single frame. With just one of the two given there is nothing to
  // compare.
  if (args.start && args.end && *args.end < *args.start)
    throw UsageError("--end " + std::to_string(*args.end) + " is before --start " +
                     std::to_string(*args.start));
  return args;
}

}  // namespace korvane_render
