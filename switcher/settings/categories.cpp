/*
 * Looks up categories by number and joins their service paths with the chosen hosts into a table
 * of labels and URLs.
 */
#include "switcher/settings/categories.h"

#include <stdexcept>

namespace wallpaper {

const Category& category(int number) {
    if (number < 1 || number > category_count) {
        throw std::out_of_range("no category " + std::to_string(number));
    }
    // Relies on the array being in number order from 1: number 5 reads index 4.
    return categories[static_cast<std::size_t>(number - 1)];
}

std::string service_url(const Category& category, const ServiceHostNames& hosts) {
    // The enum's value is the index into `hosts`, so both must keep the same order.
    return std::string(host_scheme(category.host)) + "://" +
           hosts[static_cast<std::size_t>(category.host)] + std::string(category.service_path);
}

CategoryTable make_category_table(const ServiceHostNames& hosts) {
    CategoryTable table;
    for (const Category& c : categories) {
        table[c.number] = {std::string(c.label), service_url(c, hosts)};
    }
    return table;
}

CategoryTable make_category_table(const std::string& host_a, const std::string& host_b,
                                  const std::string& host_c) {
    return make_category_table(ServiceHostNames{host_a, host_b, host_c});
}

CategoryTable default_category_table() { return make_category_table(built_in_hosts()); }

}  // namespace wallpaper
