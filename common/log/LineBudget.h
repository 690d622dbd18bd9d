#pragma once
// A budget of log lines for what any user can make happen as fast as she likes: at most `lines`
// lines a window; the lines held back are counted, for one line with the count when the next
// window starts, so a flood cannot fill the log.
#include <cstdint>

class LineBudget {
  public:
    LineBudget(uint32_t lines, int64_t windowMs) : lines_(lines), windowMs_(windowMs) {}

    // Whether a line may be written at `nowMs`. When a new window starts after lines were held
    // back, `heldBack` gets their count (else 0): the caller writes one line with it first.
    bool Take(int64_t nowMs, uint32_t& heldBack) {
        heldBack = 0;
        if (!started_ || nowMs - windowStartMs_ >= windowMs_) {
            heldBack = unlogged_;
            started_ = true;
            windowStartMs_ = nowMs;
            linesInWindow_ = 0;
            unlogged_ = 0;
        }
        if (++linesInWindow_ > lines_) {
            ++unlogged_;
            return false;
        }
        return true;
    }

  private:
    const uint32_t lines_;
    const int64_t windowMs_;
    bool started_ = false;
    int64_t windowStartMs_ = 0;
    uint32_t linesInWindow_ = 0;
    uint32_t unlogged_ = 0;
};
