// Where this computer's device key lives: the keyring entry "device-key" of the application's
// service, or, when no keyring works, the file device.key (mode 0600) in the per-user data folder.
// Loaded or made once per process, under one lock.
#pragma once

#include <filesystem>
#include <memory>

#include "core/base/result.hpp"
#include "core/share/device_key.hpp"

namespace kivo {

// The per-user application data folder: $XDG_DATA_HOME (else ~/.local/share) joined with
// "io.kivo.app". Read on every call.
Result<std::filesystem::path> app_data_dir();

// The cached key, else the stored one (keyring first, then device.key), else a new key stored in
// the keyring (checked by reading it back) or in device.key. Blocks: run it on a worker thread.
// Logs under "kivo_lib::device_key"; never logs the seed.
Result<std::shared_ptr<const DeviceKey>> load_or_create_device_key();

// Tests only: forgets the cached key so the next call loads again.
void forget_cached_device_key();

}  // namespace kivo
