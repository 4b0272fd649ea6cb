/*
 * Holds the text in one string with a read index, so pop advances head_ instead of shifting
 * characters. What is unread runs from head_ to the end of buf_.
 */
#ifndef VESK_TEXTQUEUE_H
#define VESK_TEXTQUEUE_H

#include <cstddef>
#include <string>

namespace veskclient {

/// `receivebackbuf`: frame text waiting for the parser, first in, first out.
class TextQueue {
 public:
  void append(const char* text, size_t n) { buf_.append(text, n); }
  void append(const std::string& text) { buf_.append(text); }
  void push(char c) { buf_.push_back(c); }

  bool pop(char* c) {
    if (head_ == buf_.size()) return false;
    *c = buf_[head_++];
    // Consumed characters are dropped only here, once the last one has been read.
    if (head_ == buf_.size()) {
      buf_.clear();
      head_ = 0;
    }
    return true;
  }

  size_t size() const { return buf_.size() - head_; }
  bool empty() const { return size() == 0; }

 private:
  std::string buf_;
  size_t head_ = 0;
};

}  // namespace veskclient

#endif
