#pragma once

namespace velmora::models::Device {

/// Registers the four device record declarations and opens the four device
/// caches, in that order (an unreachable Redis leaves the caches
/// unavailable), then takes the history limits from the settings.
void init();

}  // namespace velmora::models::Device
