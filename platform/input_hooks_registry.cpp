/*
 * Holds the shared registry storage: zeroed entries behind a recursive mutex, made on first call
 * and returned by address.
 */
#include "platform/input_hooks_registry.h"

extern "C" __attribute__((visibility("default"))) vesp::platform::InputHookRegistryData*
VespInputHookRegistry() {
  static vesp::platform::InputHookRegistryData registry = {PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP,
                                                           {}};
  return &registry;
}
