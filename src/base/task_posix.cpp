#include <exception>
#include <memory>
#include <pthread.h>
#include <string>

#include "base/log.h"
#include "base/task.h"

namespace qv {

namespace {

void* RunTask(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  RunAsTask(*fn);
  return nullptr;
}

}  // namespace

void RunAsTask(const std::function<void()>& fn) {
  // An exception must not end the process from a task: the task ends
  // instead, its clean-up run, and the failure is logged.
  try {
    fn();
  } catch (const std::exception& e) {
    log::Error(std::string("Task ended by an exception. Error: ") + e.what());
  } catch (...) {
    log::Error("Task ended by an exception.");
  }
}

Error StartTask(std::function<void()> fn, std::size_t stack_size) {
  pthread_attr_t attr;
  if (int e = ::pthread_attr_init(&attr)) return Error::New("start task: " + ErrnoText(e));
  int e = ::pthread_attr_setstacksize(&attr, stack_size);
  if (e == 0) e = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* arg = new std::function<void()>(std::move(fn));
  pthread_t thread;
  if (e == 0) e = ::pthread_create(&thread, &attr, RunTask, arg);
  ::pthread_attr_destroy(&attr);
  if (e != 0) {
    delete arg;
    return Error::New("start task: " + ErrnoText(e));
  }
  return Error();
}

}  // namespace qv
