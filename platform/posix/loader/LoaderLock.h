#pragma once
// The loader's one lock, taken to read the catalog and to start providers, and the per-thread
// mark of work inside the loader: a connect made meanwhile by a provider, or by anything the
// loader calls, goes straight to the C library instead of coming back into the loader.
namespace kivws2 {

void LockLoader();
bool TryLockLoader();
void UnlockLoader();

bool InsideLoader();

// Marks the calling thread as inside the loader for the object's life.
class InsideLoaderScope {
  public:
    InsideLoaderScope();
    ~InsideLoaderScope();
    InsideLoaderScope(const InsideLoaderScope&) = delete;
    InsideLoaderScope& operator=(const InsideLoaderScope&) = delete;

  private:
    bool previous_;
};

}  // namespace kivws2
