#include <windows.h>

#include <netlistmgr.h>
#include <objbase.h>

#include <memory>

#include "platform/traffic_state.h"

namespace wallpaper {
namespace {

// COM on this thread for the length of the question. A thread that has it
// already (the window's, single-threaded) keeps its own: the answer is the
// same.
class ComScope {
public:
    ComScope() : result_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComScope() {
        if (SUCCEEDED(result_)) CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    HRESULT result_;
};

struct Release {
    void operator()(IUnknown* object) const { object->Release(); }
};

bool connection_metered() {
    const ComScope com;
    INetworkCostManager* made = nullptr;
    // Windows 7 has the network list but not its cost: the interface is
    // refused, and the connection counts as unmetered. Nothing here is
    // imported that Windows 7 lacks.
    if (FAILED(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL,
                                IID_INetworkCostManager, reinterpret_cast<void**>(&made))) ||
        !made) {
        return false;
    }
    const std::unique_ptr<INetworkCostManager, Release> manager(made);
    DWORD cost = NLM_CONNECTION_COST_UNKNOWN;
    // No destination: the cost of the machine's connection as a whole.
    if (FAILED(manager->GetCost(&cost, nullptr))) return false;
    // A data plan (fixed), paying by the byte (variable), roaming or over
    // the limit: Windows' own rule for holding back large downloads.
    return (cost & (NLM_CONNECTION_COST_FIXED | NLM_CONNECTION_COST_VARIABLE |
                    NLM_CONNECTION_COST_ROAMING | NLM_CONNECTION_COST_OVERDATALIMIT)) != 0;
}

bool battery_saver_on() {
    SYSTEM_POWER_STATUS status{};
    if (!GetSystemPowerStatus(&status)) return false;
    // Named SystemStatusFlag in newer SDKs; 0 before Windows 10.
    return (status.Reserved1 & SYSTEM_STATUS_FLAG_POWER_SAVING_ON) != 0;
}

}  // namespace

TrafficState system_traffic_state() {
    try {
        return {connection_metered(), battery_saver_on()};
    } catch (...) {
        return {};
    }
}

}  // namespace wallpaper
