#pragma once

// What the system says about spending network traffic now: whether the
// connection costs by the byte (or has a data limit), and whether the user
// asked the computer to save its battery.
namespace wallpaper {

struct TrafficState {
    bool metered = false;
    bool power_saving = false;
    bool operator==(const TrafficState&) const = default;
};

// Windows: the network cost API (Windows 8 and later; Windows 7 has none, so
// never metered there) and the power status's battery saver flag. Linux:
// NetworkManager's Metered property (yes or guess-yes) on the system bus.
// What cannot be asked counts as neither. Never throws.
TrafficState system_traffic_state();

}  // namespace wallpaper
