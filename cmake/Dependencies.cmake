# Every dependency comes from Debian's packages (scripts/install-deps.sh).

find_package(Torch REQUIRED)
find_package(spdlog REQUIRED)
find_package(CURL REQUIRED)
# zlib checks model archives (CRC-32, inflate); libtorch itself depends on it.
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)

# Torch's exported flags drag in its own include paths and definitions; wrap them
# in one interface target so that libraries link it PRIVATE like anything else.
add_library(korvane_torch INTERFACE)
target_link_libraries(korvane_torch INTERFACE ${TORCH_LIBRARIES})
target_include_directories(korvane_torch SYSTEM INTERFACE ${TORCH_INCLUDE_DIRS})

# libtorch's at::parallel_for is a header template: it forks libtorch's OpenMP
# threads only in a file compiled with OpenMP, and otherwise runs the whole loop
# on the calling thread. Files that call it link korvane_parallel. libtorch runs
# on GCC's libgomp; clang (the fuzz build) would bring a second OpenMP runtime,
# so there the loops stay on one thread.
add_library(korvane_parallel INTERFACE)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  find_package(OpenMP REQUIRED COMPONENTS CXX)
  target_link_libraries(korvane_parallel INTERFACE OpenMP::OpenMP_CXX)
endif()

# The per-module OpenCV -dev packages ship no CMake config: find them by hand.
find_path(KORVANE_OPENCV_INCLUDE opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
foreach(module core imgcodecs)
  find_library(KORVANE_OPENCV_${module} opencv_${module} REQUIRED)
  add_library(opencv::${module} UNKNOWN IMPORTED)
  set_target_properties(opencv::${module} PROPERTIES
    IMPORTED_LOCATION ${KORVANE_OPENCV_${module}}
    INTERFACE_INCLUDE_DIRECTORIES ${KORVANE_OPENCV_INCLUDE})
endforeach()
set_property(TARGET opencv::imgcodecs PROPERTY INTERFACE_LINK_LIBRARIES opencv::core)
# korvane-render writes TIFF with libtiff itself: OpenCV's writer leaves out the tag that marks
# the alpha sample.
find_package(TIFF REQUIRED)
# It hears what each type's own decoder says of a damaged input (OpenCV keeps it quiet), and
# writes OpenEXR with OpenEXR's library into memory (OpenCV's writer goes through a file of its
# own in the temporary folder).
find_package(JPEG REQUIRED)
find_package(PNG REQUIRED)
find_package(OpenEXR CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp)

if(KORVANE_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KORVANE_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
