// The x86 call translation: the 32-bit operand after each E8 byte (a call's
// relative target) becomes an absolute one, so calls to one function look
// alike wherever they are. Decoders undo it frame by frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cab::lzx {

// Translates `data` (the whole folder) in place: in each 32 KiB frame of the
// first 2^30 bytes, the last 10 bytes of the frame excepted, as decoders
// reverse it.
void TranslateCalls(std::vector<uint8_t>& data, int32_t translation_size);

// The same for one frame as it is read: the `frame_size` bytes at `frame`
// are those at folder position `start` (a multiple of the frame size).
void TranslateFrameCalls(uint8_t* frame, size_t frame_size, uint64_t start,
                         int32_t translation_size);

// The inverse, as a decoder applies it; for tests.
void UntranslateCalls(std::vector<uint8_t>& data, int32_t translation_size);

// Whether the folder is worth translating: it begins with an x86 program
// (`data` holds its first `size` bytes).
bool LooksLikeX86Code(const uint8_t* data, size_t size);

}  // namespace cab::lzx
