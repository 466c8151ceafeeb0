#pragma once

// The picture sources dialog, shared by source_dialog.rc and its code.
#define IDD_SOURCES 200
#define IDC_SOURCES_INTRO 201
#define IDC_HOST_A 202
#define IDC_HOST_B 203
#define IDC_HOST_C 204
#define IDC_SOURCES_TEST 205
#define IDC_HOSTS_GROUP 206
#define IDC_HOST_LABEL_A 207
#define IDC_HOST_LABEL_B 208
#define IDC_HOST_LABEL_C 209
// One row per category, 1 to 5 in order: each id below plus the row's index.
#define IDC_RESULT_FIRST 211
#define IDC_LABEL_FIRST 221
#define IDC_KIND_FIRST 231
#define IDC_FIELD_FIRST 241
#define IDC_BROWSE_FIRST 251
#define IDC_NOTE_FIRST 261
// "图片保存到": the folder and its "浏览…".
#define IDC_STORAGE_FOLDER 270
#define IDC_STORAGE_BROWSE 271
// "按流量计费或省电时也下载新图片".
#define IDC_METERED_DOWNLOADS 290
