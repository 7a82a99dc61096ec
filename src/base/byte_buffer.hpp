#pragma once
// A growable run of bytes in one malloc'd block, for reply bodies that may be large.
//
// It grows with realloc. A block that is its own mapping (past the allocator's mmap
// threshold, which tallyd leaves to the allocator) glibc grows by remapping its pages
// rather than copying them, and its memory goes back to the system when the buffer is
// destroyed. Below the threshold, which rises as large blocks are freed, a block grows in
// the heap, in place where it can, and what a large one leaves there is given back by the
// trim after the request (server/connection.cpp). Move-only; used by one thread at a time.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace tally {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer() { std::free(data_); }

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_, size_}; }

  void append(const char* bytes, std::size_t count) {
    if (count == 0) return;
    std::memcpy(extend(count), bytes, count);
  }
  void append(std::string_view bytes) { append(bytes.data(), bytes.size()); }
  void push_back(char c) { *extend(1) = c; }
  // Keeps the first count bytes; count must not exceed size().
  void truncate(std::size_t count) { size_ = count; }

 private:
  // Makes room for count more bytes and gives where they go.
  char* extend(std::size_t count) {
    if (capacity_ - size_ < count) grow(count);
    char* at = data_ + size_;
    size_ += count;
    return at;
  }
  // Raises std::bad_alloc when realloc fails, as operator new would.
  void grow(std::size_t count);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace tally
