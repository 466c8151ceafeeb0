#pragma once

// Resource numbers shared by resources.rc and the code that loads them.
// The program's icon: the lowest number, so Explorer shows it for the .exe.
#define IDI_APP 1
