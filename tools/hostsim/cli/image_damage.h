// Whether an image file decodes whole, in the words of its own decoder. OpenCV's readers keep
// quiet about what they meet: libjpeg's "Premature end of JPEG file" is a warning that OpenCV lets
// pass (the rows it never got decode as flat grey), and the other readers fail without saying why.
// Called by readImage after OpenCV has read a file (a JPEG) or could not (any other type).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvane_render {

// What the decoder of the file's type (JPEG, PNG, TIFF, WebP or OpenEXR, told by imageKindOf)
// says is wrong with it: its first error, or for JPEG its first warning of picture data lost.
// "" when the picture decodes whole or the file is of another type. `name` is the file's, for
// the decoders that name it in their texts. Decodes a row (or a strip) at a time where the type
// allows, and reads only within [bytes, bytes + size). Throws std::bad_alloc when the decoder
// runs out of memory.
std::string damageOf(const std::string& name, const uint8_t* bytes, size_t size);

}  // namespace korvane_render
