// The system's answer about traffic on Linux: NetworkManager's Metered
// property, read over a real D-Bus bus from a stand-in that owns
// NetworkManager's name on it.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/traffic_state.h"
#include "session_processes.h"
#include "tests/support/test_support.h"

namespace wallpaper {
namespace {

// NetworkManager's root object with its Metered property (NMMetered), which
// the test sets.
class NetworkManagerStandIn {
public:
    // Returns only once serve() has reported, so a test can query the bus right after
    // construction.
    NetworkManagerStandIn()
        : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
        thread_ = std::thread([this] { serve(); });
        std::unique_lock lock(mutex_);
        // The condition also covers a report made before this wait begins.
        ready_.wait(lock, [this] { return state_ != State::starting; });
        if (state_ == State::failed) {
            // A constructor that throws gets no destructor call, and destroying a thread still
            // joinable would end the process. Joining with the lock held can't deadlock, as
            // serve() doesn't take the mutex again after its report.
            thread_.join();
            throw std::runtime_error("the stand-in for NetworkManager did not start: " + failure_);
        }
    }
    ~NetworkManagerStandIn() {
        // The quit is run by the loop itself. Called directly, it could come before
        // g_main_loop_run has started and be lost, leaving the join below waiting forever.
        g_main_context_invoke(
            context_,
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return gboolean{G_SOURCE_REMOVE};
            },
            loop_);
        // serve() uses the loop and the context until it returns, so they are released after the
        // join.
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    NetworkManagerStandIn(const NetworkManagerStandIn&) = delete;
    NetworkManagerStandIn& operator=(const NetworkManagerStandIn&) = delete;

    void set_metered(guint32 value) { metered_ = value; }
    int asked() const { return asked_.load(); }

private:
    enum class State { starting, serving, failed };

    // Runs on its own thread: connect, export the object, take the name, report, then answer calls
    // until the loop quits. Each step needs the one before it, so a failure skips the rest and
    // reaches the shared cleanup with its error kept.
    void serve() {
        // GLib delivers an object's calls to the context that is the thread's default at
        // registration, so this comes first.
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            std::getenv("DBUS_SESSION_BUS_ADDRESS"),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        GDBusNodeInfo* node = nullptr;
        guint registered = 0;
        if (bus) {
            node = g_dbus_node_info_new_for_xml(
                "<node><interface name='org.freedesktop.NetworkManager'>"
                "<property name='Metered' type='u' access='read'/>"
                "</interface></node>",
                &error);
        }
        // Only the property getter is filled in: GLib itself handles the standard Properties
        // interface and calls it for the value.
        static const GDBusInterfaceVTable calls = {
            nullptr,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
               GError**, gpointer self) -> GVariant* {
                auto& manager = *static_cast<NetworkManagerStandIn*>(self);
                ++manager.asked_;
                if (g_strcmp0(property, "Metered") != 0) return nullptr;
                // The new variant is floating and GLib takes it over, so nothing here releases it.
                return g_variant_new_uint32(manager.metered_.load());
            },
            nullptr,
            {}};
        if (node) {
            registered = g_dbus_connection_register_object(bus, "/org/freedesktop/NetworkManager",
                                                           node->interfaces[0], &calls, this,
                                                           nullptr, &error);
        }
        GVariant* owned = nullptr;
        if (registered) {
            // The name is requested after the object is registered, so a client that finds the
            // name owned also finds the property.
            owned = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.freedesktop.NetworkManager", 4u), nullptr,
                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        }
        {
            // State and text change under one lock, so a constructor that sees the failure reads
            // its message too.
            const std::lock_guard lock(mutex_);
            state_ = owned ? State::serving : State::failed;
            if (error) failure_ = error->message;
        }
        ready_.notify_all();
        if (owned) {
            g_variant_unref(owned);
            // The constructor may already have returned. Calls arriving before the loop runs wait
            // in the context.
            g_main_loop_run(loop_);
        }
        if (error) g_error_free(error);
        if (registered) g_dbus_connection_unregister_object(bus, registered);
        if (node) g_dbus_node_info_unref(node);
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_context_pop_thread_default(context_);
    }

    GMainContext* context_;
    GMainLoop* loop_;
    std::mutex mutex_;
    std::condition_variable ready_;
    State state_ = State::starting;  // under mutex_
    std::string failure_;            // under mutex_
    // Written by the test's thread and read by the serving one, hence atomic.
    std::atomic<guint32> metered_{0};
    std::atomic<int> asked_{0};
    std::thread thread_;
};

TEST(TrafficState, NetworkManagersMeteredPropertyOnTheSystemBus) {
    testing::TempDir config;
    testing::SessionBus bus(config.str());
    // The program asks the system bus: here, the test's own bus.
    testing::ScopedEnvironment environment;
    environment.set("DBUS_SYSTEM_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS"));

    // Nobody owns NetworkManager's name: no answer, not metered.
    EXPECT_EQ(system_traffic_state(), TrafficState{});

    // Created after the first query, which needs a bus without this name, and destroyed before the
    // bus declared above it.
    NetworkManagerStandIn manager;
    struct Case {
        guint32 value;
        bool metered;
    };
    // NMMetered: unknown, yes, no, guess-yes, guess-no, and one it may add.
    const Case cases[] = {{0, false}, {1, true}, {2, false}, {3, true}, {4, false}, {9, false}};
    for (const Case& c : cases) {
        manager.set_metered(c.value);
        const TrafficState state = system_traffic_state();
        EXPECT_EQ(state.metered, c.metered) << c.value;
        EXPECT_FALSE(state.power_saving) << c.value;
    }
    EXPECT_EQ(manager.asked(), static_cast<int>(std::size(cases)));
}

// The folder is new and holds no socket, so connecting fails, and the result must equal a default
// TrafficState rather than an error.
TEST(TrafficState, NoSystemBusIsNoAnswer) {
    testing::TempDir nowhere;
    testing::ScopedEnvironment environment;
    environment.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + nowhere.str() + "/no-bus");
    EXPECT_EQ(system_traffic_state(), TrafficState{});
}

}  // namespace
}  // namespace wallpaper
