#pragma once

// The picture services dialog, shared by service_dialog.rc and its code.
#define IDD_SERVICES 200
#define IDC_SERVICES_INTRO 201
#define IDC_HOST_A 202
#define IDC_HOST_B 203
#define IDC_HOST_C 204
#define IDC_SERVICES_TEST 205
// The five result lines, categories 1 to 5 in order.
#define IDC_RESULT_FIRST 211
#define IDC_LABEL_FIRST 221
