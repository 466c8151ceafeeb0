#pragma once

// The "最近的壁纸" window, shared by history_window.rc and its code.
#define IDD_HISTORY 300
#define IDC_HISTORY_LIST 301
#define IDC_HISTORY_KEEP 302
#define IDC_HISTORY_ORIGIN 303
#define IDC_HISTORY_REFUSE 304
#define IDC_HISTORY_EMPTY 305
