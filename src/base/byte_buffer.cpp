#include "base/byte_buffer.hpp"

#include <algorithm>
#include <new>

namespace tally {

namespace {
// A small body (most replies) costs one small block.
constexpr std::size_t first_capacity = 4096;
}  // namespace

void ByteBuffer::grow(std::size_t count) {
  const std::size_t wanted = std::max({size_ + count, 2 * capacity_, first_capacity});
  void* grown = std::realloc(data_, wanted);
  if (grown == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(grown);
  capacity_ = wanted;
}

}  // namespace tally
