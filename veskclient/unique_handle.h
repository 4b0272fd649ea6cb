#ifndef VESK_UNIQUE_HANDLE_H
#define VESK_UNIQUE_HANDLE_H

namespace veskclient {

/// Owns one library handle and gives it to `Close` when it goes, so that no
/// path leaves a device open: the calculator (`devh`) and the HID bridge
/// (`devhid`).
template <typename T, void (*Close)(T*)>
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(T* h) : h_(h) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : h_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  T* get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  T* release() {
    T* h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(T* h = nullptr) {
    if (h_) Close(h_);
    h_ = h;
  }

 private:
  T* h_ = nullptr;
};

}  // namespace veskclient

#endif
