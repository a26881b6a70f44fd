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

if(KORVANE_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KORVANE_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
