#pragma once

#include <string>

#include "switcher/service_hosts.h"

// Where the Linux program finds the picture services' hosts: the same INI
// keys as the Windows program's portable copy, in the user's configuration
// folder,
//
//   $XDG_CONFIG_HOME/wallpaper-switcher/wallpaper-switcher.ini
//   [services]
//   host_a=pictures.lan
//   host_b=192.168.1.20:8080
//   host_c=[fd00::2]:8443
//
// A missing file or key keeps the host the program was built with.
namespace wallpaper {

// The settings file of this user.
std::string host_settings_file();

// The hosts `ini_file` names over `defaults`, checked as on Windows; a refused
// value keeps its default and adds a message (in Chinese) to `problems`.
ResolvedHosts read_host_settings(const std::string& ini_file, const ServiceHostNames& defaults);

}  // namespace wallpaper
