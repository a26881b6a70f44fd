// Reading and writing korvane-render's files with the system's reason for a failure ("No space
// left on device", "Read-only file system", "Permission denied", "File name too long"), and the
// checks that find an input that cannot be read or an output that cannot be written before
// anything renders. Called by main (the checks) and by the image reader and writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvane_render {

// The system's text for an errno value.
std::string systemReason(int error);

// The whole file. Throws FileError "cannot read the image PATH: REASON".
std::vector<uint8_t> readWholeFile(const std::string& path);

// Writes the bytes to the file (made or emptied); on a failure a partly written file is removed.
// Throws FileError "cannot write PATH: REASON".
void writeWholeFile(const std::string& path, const std::vector<uint8_t>& bytes);

// Throws FileError for the first input the tool may not read.
void checkInputsReadable(const std::vector<std::string>& inputs);

// Throws FileError for the first output that cannot be written: a folder on its way that cannot
// be made or written in, a name longer than its file system allows, an existing file that may not
// be written, a link (the output or a folder on its way) whose target is missing, a disk without
// a free block. A disk that fills up during the run is found when a frame is written.
void checkOutputsWritable(const std::vector<std::string>& outputs);

}  // namespace korvane_render
