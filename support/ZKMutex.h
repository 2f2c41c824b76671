#pragma once
// A checked plain mutex for the out-of-process client's component-object
// classes, and the reference-count steps made atomic with one static instance.
#include <pthread.h>

#include <atomic>
#include <cstdint>

// Not recursive: a thread that locks it twice blocks on itself. Finding it
// marked held right after acquiring it means the mutex state is corrupt, and
// ends the process.
class CZKMutex {
 public:
  CZKMutex();
  virtual ~CZKMutex();
  CZKMutex(const CZKMutex&) = delete;
  CZKMutex& operator=(const CZKMutex&) = delete;

  void lock();
  void unlock();
  // True when the calling thread holds it; takes no lock.
  bool isHeldByCaller() const;

 private:
  struct Impl {
    std::atomic<int32_t> held{0};
    std::atomic<pthread_t> owner{};
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  };
  Impl* impl_;
};

// *count + 1 (or - 1), stored and returned, under the library's one count mutex.
int32_t zkInterlockedIncrement(int32_t* count);
int32_t zkInterlockedDecrement(int32_t* count);
// The same steps refused, under the same mutex, for a count the caller must not
// step: an increment of `refused`, a decrement of a count below `floor`. A
// refused step changes nothing and answers false; *result gets the count after.
bool zkInterlockedIncrementUnless(int32_t* count, int32_t refused, int32_t* result);
bool zkInterlockedDecrementFrom(int32_t* count, int32_t floor, int32_t* result);
