#pragma once

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The three picture services the categories fetch from, as the user names
// them: what a valid name is, and which of the places that may name one wins.
namespace wallpaper {

// Hosts A (categories 1, 3, 4; HTTP), B (2; HTTP) and C (5; HTTPS).
enum class ServiceHost : int { a = 0, b = 1, c = 2 };
inline constexpr std::array<ServiceHost, 3> service_hosts = {ServiceHost::a, ServiceHost::b,
                                                             ServiceHost::c};

// "name", "name:port", "1.2.3.4:port" or "[v6]:port", as the URLs carry them.
using ServiceHostNames = std::array<std::string, 3>;

// The hosts the program was built with.
ServiceHostNames built_in_hosts();

// "http" or "https": the scheme of the host's categories.
std::string_view host_scheme(ServiceHost host);
// The labels of the host's categories, as the window shows them ("影视、女神、风景").
std::string host_categories(ServiceHost host);

// A value that names no host; what() says why, in Chinese, for the user.
class HostValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The host a value names: a host name or address with an optional port, or a
// URL of the host's own scheme with an empty path or "/". Blanks around it
// are dropped; the name is lower-cased, a port loses its leading zeros.
// Throws HostValueError for anything else.
std::string parse_host_value(std::string_view value, ServiceHost host);

// True for a built-in placeholder: a name under ".invalid", which never resolves.
bool is_placeholder_host(std::string_view host);

// One place that may name the hosts (the INI file, the registry), with what
// it holds for each; nullopt where it names none. An empty (or blank) value
// names none either: it means "the default", as the installer takes it.
struct HostSource {
    std::string place;                                   // as the user would find it
    std::array<std::string, 3> keys;                     // the key of each host there
    std::array<std::optional<std::string>, 3> values{};  // as read, unchecked
    // Why a value there cannot be read as text at all (a registry value of
    // another type), for the user; empty where it can.
    std::array<std::string, 3> unreadable{};
};

struct ResolvedHosts {
    ServiceHostNames hosts;
    // Per host: the source that named it, or nullopt for the built-in one.
    std::array<std::optional<std::size_t>, 3> named_by{};
    // One message per refused value, in Chinese, naming source, key and value.
    std::vector<std::string> problems;
};

// For each host the first source that names it wins; a value that is refused,
// or cannot be read, leaves that host at its built-in default and adds a
// message. An empty value is passed over, as if the key were not there.
ResolvedHosts resolve_hosts(const std::vector<HostSource>& sources,
                            const ServiceHostNames& defaults);

}  // namespace wallpaper
