// make_demo --output <folder> [--frames N] [--width W] [--height H]
// Writes the demo's input: a short numbered sequence frame_0000.png ... of a
// simple scene with depth structure (a sky, a checkered ground plane running
// into the distance, and a lit ball rolling towards the viewer), 8-bit RGB.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct Options {
  std::string output;
  int frames = 12;
  int width = 640;
  int height = 360;
};

void usage() {
  std::fprintf(stderr,
               "usage: make_demo --output <folder> [--frames N] [--width W] [--height H]\n");
}

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--output") {
      options.output = value;
    } else if (option == "--frames") {
      options.frames = std::atoi(value.c_str());
    } else if (option == "--width") {
      options.width = std::atoi(value.c_str());
    } else if (option == "--height") {
      options.height = std::atoi(value.c_str());
    } else {
      return false;
    }
  }
  return (argc - 1) % 2 == 0 && !options.output.empty() && options.frames > 0 &&
         options.frames <= 1000 && options.width >= 64 && options.width <= 8192 &&
         options.height >= 64 && options.height <= 8192;
}

// One frame: t runs from 0 (first frame) to 1 (last).
cv::Mat renderFrame(int width, int height, double t) {
  cv::Mat frame(height, width, CV_8UC3);
  const double horizon = 0.42 * height;
  // The ball rolls from the far left towards the viewer on the right.
  const double ballDistance = 6.0 - 4.0 * t;  // in ground units
  const double ballRadius = 0.9 * height / ballDistance * 0.35;
  const double ballX = width * (0.25 + 0.45 * t);
  const double ballY = horizon + (height - horizon) * (1.0 / ballDistance) * 1.6 - ballRadius;
  for (int y = 0; y < height; ++y) {
    auto* row = frame.ptr<cv::Vec3b>(y);
    for (int x = 0; x < width; ++x) {
      double r, g, b;
      if (y < horizon) {
        const double s = y / horizon;  // sky: deep blue at the top, pale at the horizon
        r = 90 + 120 * s;
        g = 140 + 90 * s;
        b = 230 - 20 * s;
      } else {
        // Ground plane: distance grows towards the horizon; checker squares and
        // light fading with distance.
        const double below = (y - horizon + 1.0) / (height - horizon);
        const double distance = 1.0 / below;
        const double across = (x - width * 0.5) / width * distance * 4.0;
        const bool dark = (static_cast<int>(std::floor(distance * 2.0 + t)) +
                           static_cast<int>(std::floor(across))) % 2 != 0;
        const double light = std::clamp(1.1 - distance * 0.08, 0.35, 1.0);
        const double base = dark ? 90.0 : 200.0;
        r = base * light * 0.95;
        g = base * light * 0.9;
        b = base * light * 0.7;
      }
      const double dx = (x - ballX) / ballRadius;
      const double dy = (y - ballY) / ballRadius;
      const double d2 = dx * dx + dy * dy;
      if (d2 <= 1.0) {
        // Lit from the upper left.
        const double dz = std::sqrt(1.0 - d2);
        const double shade = std::clamp(0.25 + 0.75 * (-0.5 * dx - 0.6 * dy + 0.6 * dz), 0.1, 1.0);
        r = 235 * shade;
        g = 80 * shade;
        b = 60 * shade;
      }
      row[x] = cv::Vec3b(static_cast<uchar>(std::clamp(b, 0.0, 255.0)),
                         static_cast<uchar>(std::clamp(g, 0.0, 255.0)),
                         static_cast<uchar>(std::clamp(r, 0.0, 255.0)));
    }
  }
  return frame;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    usage();
    return 2;
  }
  std::filesystem::create_directories(options.output);
  for (int i = 0; i < options.frames; ++i) {
    const double t = options.frames > 1 ? static_cast<double>(i) / (options.frames - 1) : 0.0;
    char name[32];
    std::snprintf(name, sizeof(name), "frame_%04d.png", i);
    const std::string path = options.output + "/" + name;
    if (!cv::imwrite(path, renderFrame(options.width, options.height, t))) {
      std::fprintf(stderr, "make_demo: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  std::printf("%d frames of %d x %d in %s\n", options.frames, options.width, options.height,
              options.output.c_str());
  return 0;
}
