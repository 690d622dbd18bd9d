#pragma once
// Named shared memory (file mappings). "Global\NAME" is the POSIX shared-memory object "/NAME"
// (KernelObjectPath). Every user may open and write an object, as with a NULL DACL; handles are
// not inherited by child processes.
#include <cstdint>
#include <string>

namespace platform {

class SharedMemory {
  public:
    // Initialises the zero-filled view of an object that is being created, before any other
    // process can see it; false fails the creation.
    using Prepare = bool (*)(void* view, uint32_t size);

    SharedMemory() = default;
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // CreateFileMapping by the object's owner: a new zero-filled object of `size` bytes takes
    // the name in one step, replacing whatever object had it, so nothing left under the name
    // by an earlier run or another user is ever used. Processes that hold the old object keep
    // it, and can tell from isReplaced(). False with the last error set on failure.
    bool createFresh(const std::u16string& name, uint32_t size);
    // CreateFileMapping for objects that either side may create first: opens the object of
    // that name, or creates one of `size` zero-filled bytes, runs `prepare` (may be null) on
    // its view and only then gives it the name, so no process sees it half made. Either way
    // the object is left with a view of `size` bytes mapped. `created` tells which happened.
    bool createOrOpen(const std::u16string& name, uint32_t size, Prepare prepare, bool& created);
    // OpenFileMapping: the existing object of that name; nothing is created.
    bool open(const std::u16string& name);

    // MapViewOfFile: `size` bytes from offset 0, read/write; null with the last error set on
    // failure. Fails when the object is smaller, rather than faulting on the first access.
    void* mapView(uint32_t size);
    void unmapView();
    // Unmaps the view and closes the handle; safe to call twice.
    void close();

    bool isOpen() const { return fd_ >= 0; }
    void* view() const { return view_; }
    uint32_t viewSize() const { return viewSize_; }

    // Copies between the first `size` bytes of the object and a buffer through the handle, not
    // through the view: any user may shrink the object, and an access to a view past the end of
    // its object faults. False with the last error set when not all bytes were copied; `read`
    // zero-fills what it could not read.
    bool read(void* out, uint32_t size) const;
    bool write(const void* data, uint32_t size) const;
    // Whether the object still covers the whole view (a shrunk object makes the view fault).
    bool viewIntact() const;

    // True when the held object no longer has its name (its owner created a new one).
    bool isReplaced() const;
    // Opens the object that has the name now and maps a view of the same size in place of the
    // held ones; keeps the held object and view on failure. Allocates nothing, so it may run on
    // a path that must not allocate; the caller makes sure that no other thread uses the view.
    bool reopen();

  private:
    bool setPath_(const std::u16string& name);
    bool openFd_(int& fd) const;

    int fd_ = -1;
    void* view_ = nullptr;
    uint32_t viewSize_ = 0;
    char path_[256] = {};  // "/NAME", kept for reopen()
};

}  // namespace platform
