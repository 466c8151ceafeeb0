// Imports a function that Windows 7 lacks (GetSystemTimePreciseAsFileTime,
// Windows 8 and later): the import check must refuse this program.
#include <windows.h>

int main() {
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    return now.dwLowDateTime == 0 && now.dwHighDateTime == 0 ? 1 : 0;
}
