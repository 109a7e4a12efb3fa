#pragma once
// Two start-up checks of the local state: the hardware signature against the one stored at
// the previous start, and the bring-up of the encrypted verifier database.
#include <string>

#include "core/error.hpp"
#include "device_uuid/device_signature.hpp"

namespace service {

// Collects this machine's signature, compares it with D/device_signature and stores the
// fresh one. Ok(true) when the hardware counts as changed.
core::Result<bool> checkDeviceSignature(const device_uuid::Sources& sources = device_uuid::Sources());

// The signature collected at this start; its BIOS UUID is the device identity.
device_uuid::DeviceSignature CurrentSignature();

// Opens the verifier database with the random key that the master key unlocks; a broken or
// wrongly keyed file is deleted and recreated empty.
core::Status initializeVerifierDb();

}  // namespace service
