#ifndef VESKHUB_PAGE_H
#define VESKHUB_PAGE_H

#include <cstddef>

namespace veskhub {

/// The status page (page/index.html), built into the program so that the
/// hub serves it without a file to find.
extern const char STATUS_PAGE[];
extern const size_t STATUS_PAGE_SIZE;

}  // namespace veskhub

#endif
