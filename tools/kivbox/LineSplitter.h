#pragma once
// Cuts a received byte stream into lines at each line feed. A line that grows beyond the cap
// without a line feed is dropped up to its line feed, so a peer cannot grow memory without
// bound.
#include <cstddef>
#include <string>
#include <vector>

namespace kivbox {

inline constexpr size_t kMaxLineLength = size_t{64} * 1024;

struct SplitLine {
    std::string text;       // without its line feed
    bool overlong = false;  // a line dropped for its length; `text` is empty
};

class LineSplitter {
  public:
    explicit LineSplitter(size_t maxLength = kMaxLineLength) : maxLength_(maxLength) {}

    // Appends the lines completed by `data` to `lines`, in stream order; an overlong line is
    // reported once, when it passes the cap.
    void Feed(const char* data, size_t size, std::vector<SplitLine>& lines);

    // Bytes of the started line waiting for its line feed (0 while one is being dropped).
    size_t PendingSize() const { return partial_.size(); }

  private:
    size_t maxLength_;
    std::string partial_;
    bool dropping_ = false;  // skipping the rest of an overlong line
};

}  // namespace kivbox
