#pragma once
// A process-wide instance created on first use; derived classes implement Init and Uninit.
template <typename T>
class singleton {
  public:
    static T& getInstance() {
        static T instance;
        return instance;
    }

    virtual bool Init() = 0;
    virtual void Uninit() = 0;
    virtual ~singleton() = default;

  protected:
    singleton() = default;
    singleton(const singleton&) = delete;
    singleton& operator=(const singleton&) = delete;
};
