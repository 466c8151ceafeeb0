; The Windows installer: per user, no administrator rights.
;
; Built by cmake/BuildInstaller.cmake, which defines
;   PRODUCT_NSH  product.nsh made by CMake (names, publisher, copyright)
;   VERSION      the version, x.y.z
;   PROGRAM      the built wallpaper-switcher.exe
;   ICON         its .ico
;   DOCS_DIR     the folder holding README.md and README.zh-CN.md
;   GUIDE_NSH    the user's guide page and its pictures (cmake/Guide.cmake)
;   OUTFILE      where the installer goes
;
; Command line (silent installs: /S):
;   /AUTOSTART=1|0  start the program when the user signs in (the Run key).
;                   Without it: an upgrade keeps the choice made before (off
;                   when it was turned off in Task Manager); a new silent
;                   install does not add it.
;   /LAUNCH=1|0     start the program when the installer is done. Without it, a
;                   silent install starts it only when it had to end a running
;                   copy for the upgrade.
;   /D=DIR          install folder (NSIS's own; last on the command line).

Target amd64-unicode
Unicode true
ManifestDPIAware true
SetCompressor /SOLID lzma

!include "${PRODUCT_NSH}"
!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include nsDialogs.nsh
!include "${GUIDE_NSH}"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\wallpaper-switcher"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "WallpaperSwitcher"
; Task Manager's Startup tab keeps here whether each Run entry is turned on:
; a REG_BINARY whose first byte is even (on) or odd (off).
!define APPROVED_KEY "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT_NAME} ${PRODUCT_NAME_EN}.lnk"
; Beside the program's shortcut, named so the Start menu says whose guide it is.
!define GUIDE_SHORTCUT "$SMPROGRAMS\${PRODUCT_NAME} 使用说明.lnk"
!define GUIDE_FILE "README.zh-CN.html"

Name "$(ProductTitle)"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\wallpaper-switcher"
; An upgrade goes where the program already is.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT_NAME_EN} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT_NAME} ${PRODUCT_NAME_EN}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT_NAME} ${PRODUCT_NAME_EN} Setup"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${COPYRIGHT}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"

Var AutoStart        ; 1: write the Run entry
Var AutoStartBox     ; the checkbox on the options page
Var EndedCopies      ; how many running copies were ended

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

; The pages' own words, in place of Modern UI's stock translations.
!define MUI_WELCOMEPAGE_TITLE "$(WelcomeTitle)"
!define MUI_WELCOMEPAGE_TEXT "$(WelcomeText)"
!define MUI_DIRECTORYPAGE_TEXT_TOP "$(DirectoryText)"
!define MUI_FINISHPAGE_TITLE "$(FinishTitle)"
!define MUI_FINISHPAGE_TEXT "$(FinishText)"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
Page custom OptionsPage OptionsPageLeave
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "$(StartNow)"
!define MUI_FINISHPAGE_RUN_FUNCTION StartProgram
!define MUI_FINISHPAGE_SHOWREADME "$INSTDIR\${GUIDE_FILE}"
!define MUI_FINISHPAGE_SHOWREADME_TEXT "$(OpenGuide)"
!insertmacro MUI_PAGE_FINISH

!define MUI_UNCONFIRMPAGE_TEXT_TOP "$(UninstallText)"
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

; English first: the language of systems that are not Chinese.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "SimpChinese"

LangString ProductTitle ${LANG_ENGLISH} "${PRODUCT_NAME_EN} (${PRODUCT_NAME})"
LangString ProductTitle ${LANG_SIMPCHINESE} "${PRODUCT_NAME}"
LangString WelcomeTitle ${LANG_ENGLISH} "Welcome to ${PRODUCT_NAME_EN} Setup"
LangString WelcomeTitle ${LANG_SIMPCHINESE} "欢迎安装${PRODUCT_NAME}"
LangString DirectoryText ${LANG_ENGLISH} "Setup will install ${PRODUCT_NAME_EN} in the following folder. To install it elsewhere, click Browse and choose another folder. Click Next to continue."
LangString DirectoryText ${LANG_SIMPCHINESE} "壁纸切换将安装到下面的文件夹。要安装到别处，请单击“浏览”另选一个文件夹。单击“下一步”继续。"
LangString FinishTitle ${LANG_ENGLISH} "${PRODUCT_NAME_EN} is installed"
LangString FinishTitle ${LANG_SIMPCHINESE} "${PRODUCT_NAME}安装完成"
LangString FinishText ${LANG_ENGLISH} "${PRODUCT_NAME_EN} has been installed on this computer.$\r$\n$\r$\nClick Finish to close Setup."
LangString FinishText ${LANG_SIMPCHINESE} "壁纸切换已经安装到这台电脑上。$\r$\n$\r$\n单击“完成”关闭安装向导。"
LangString WelcomeText ${LANG_ENGLISH} "This will install ${PRODUCT_NAME_EN} ${VERSION} for you alone; it needs no administrator rights.$\r$\n$\r$\nEvery copy started from the install folder that is running, with or without its window, is ended first.$\r$\n$\r$\nClick Next to continue."
LangString WelcomeText ${LANG_SIMPCHINESE} "安装向导将为当前用户安装${PRODUCT_NAME} ${VERSION}，不需要管理员权限。$\r$\n$\r$\n从安装文件夹启动的壁纸切换如果正在运行（包括关闭窗口后仍在后台运行的），安装向导会先结束它们。$\r$\n$\r$\n单击“下一步”继续。"
LangString UninstallText ${LANG_ENGLISH} "${PRODUCT_NAME_EN} will be removed, with its shortcuts and its start at sign-in; every copy of it started from the install folder that is still running is ended first. The pictures in D:\壁纸 stay."
LangString UninstallText ${LANG_SIMPCHINESE} "将卸载壁纸切换，并删除它的开始菜单快捷方式和登录时自动启动项。从安装文件夹启动、仍在运行的壁纸切换会先被结束。D:\壁纸 中的图片会保留。"
LangString OptionsTitle ${LANG_ENGLISH} "Options"
LangString OptionsTitle ${LANG_SIMPCHINESE} "选项"
LangString OptionsSubtitle ${LANG_ENGLISH} "Choose whether the wallpaper switcher starts when you sign in."
LangString OptionsSubtitle ${LANG_SIMPCHINESE} "选择是否在登录时自动启动。"
LangString OptionsText ${LANG_ENGLISH} "The wallpaper switcher keeps changing the desktop wallpaper in the background until it is ended. It can start by itself whenever you sign in to Windows."
LangString OptionsText ${LANG_SIMPCHINESE} "壁纸切换会一直在后台更换桌面壁纸，关闭它的窗口也不会停止，直到在任务管理器中结束它。勾选下面一项，每次登录 Windows 时它会自动启动。"
LangString StartAtSignIn ${LANG_ENGLISH} "&Start when I sign in"
LangString StartAtSignIn ${LANG_SIMPCHINESE} "登录时自动启动(&S)"
LangString StartNow ${LANG_ENGLISH} "Start the wallpaper switcher now"
LangString StartNow ${LANG_SIMPCHINESE} "立即启动壁纸切换"
LangString OpenGuide ${LANG_ENGLISH} "Open the user's guide (in Chinese)"
LangString OpenGuide ${LANG_SIMPCHINESE} "打开使用说明"
LangString Ending ${LANG_ENGLISH} "Ending the running wallpaper switcher..."
LangString Ending ${LANG_SIMPCHINESE} "正在结束运行中的壁纸切换……"

; Ends every running copy of the program started from $INSTDIR, and no other
; process: a copy elsewhere (a portable one, another user's) is left alone.
; The program runs on without a window once its window is closed, so this goes
; by the process's file, not by a window. Leaves the number ended in
; $EndedCopies.
!macro DEFINE_END_RUNNING_COPIES prefix
Function ${prefix}EndRunningCopies
    Push $0
    Push $1
    Push $2
    Push $3
    Push $4
    Push $5
    StrCpy $EndedCopies 0
    ; Room for 16384 process ids, far more than a desktop runs.
    System::Alloc 65536
    Pop $0
    System::Call "kernel32::K32EnumProcesses(p r0, i 65536, *i .r1) i .r2"
    ${If} $2 = 0
        StrCpy $1 0
    ${EndIf}
    StrCpy $2 0
    ${DoWhile} $2 < $1
        IntPtrOp $3 $0 + $2
        System::Call "*$3(i .r3)"
        ; PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE
        System::Call "kernel32::OpenProcess(i 0x101001, i 0, i r3) p .r4"
        ${If} $4 P<> 0
            System::Call "kernel32::QueryFullProcessImageNameW(p r4, i 0, w .r5, *i ${NSIS_MAX_STRLEN}) i .r3"
            ; StrCmp ignores case, as Windows paths do.
            ${If} $3 <> 0
            ${AndIf} $5 == "$INSTDIR\${EXE_NAME}"
                DetailPrint "$(Ending)"
                System::Call "kernel32::TerminateProcess(p r4, i 1)"
                ; Until it is gone and its file is free.
                System::Call "kernel32::WaitForSingleObject(p r4, i 10000)"
                IntOp $EndedCopies $EndedCopies + 1
            ${EndIf}
            System::Call "kernel32::CloseHandle(p r4)"
        ${EndIf}
        IntOp $2 $2 + 4
    ${Loop}
    System::Free $0
    Pop $5
    Pop $4
    Pop $3
    Pop $2
    Pop $1
    Pop $0
FunctionEnd
!macroend
!insertmacro DEFINE_END_RUNNING_COPIES ""
!insertmacro DEFINE_END_RUNNING_COPIES "un."

; Leaves 1 in $0 when the Run entry was turned off in Task Manager's Startup
; tab, else 0.
!macro DEFINE_STARTUP_TURNED_OFF prefix
Function ${prefix}StartupTurnedOff
    Push $1
    Push $2
    System::Alloc 64
    Pop $1
    ; HKEY_CURRENT_USER, RRF_RT_REG_BINARY
    System::Call "advapi32::RegGetValueW(p -2147483647, w '${APPROVED_KEY}', w '${RUN_VALUE}', i 0x8, p 0, p r1, *i 64) i .r2"
    StrCpy $0 0
    ${If} $2 = 0
        System::Call "*$1(&i1 .r0)"
        IntOp $0 $0 & 1
    ${EndIf}
    System::Free $1
    Pop $2
    Pop $1
FunctionEnd
!macroend
!insertmacro DEFINE_STARTUP_TURNED_OFF ""

; Simplified Chinese on every Chinese system (Taiwan and Hong Kong included:
; there is no Traditional text), English elsewhere.
!macro CHOOSE_LANGUAGE
    System::Call "kernel32::GetUserDefaultUILanguage() i .r0"
    IntOp $0 $0 & 0x3FF
    ${If} $0 = 0x04
        StrCpy $LANGUAGE ${LANG_SIMPCHINESE}
    ${Else}
        StrCpy $LANGUAGE ${LANG_ENGLISH}
    ${EndIf}
!macroend

Function .onInit
    !insertmacro CHOOSE_LANGUAGE
    StrCpy $EndedCopies 0
    ; The sign-in choice: the switch, else the choice made before, else on
    ; for a new install through the pages and off for a new silent one.
    ClearErrors
    ReadRegStr $0 HKCU "${RUN_KEY}" "${RUN_VALUE}"
    ${If} ${Errors}
        ${If} ${Silent}
            StrCpy $AutoStart 0
        ${Else}
            ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
            ${If} $0 == ""
                StrCpy $AutoStart 1
            ${Else}
                StrCpy $AutoStart 0
            ${EndIf}
        ${EndIf}
    ${Else}
        ; Turned off in Task Manager: the page shows it so.
        Call StartupTurnedOff
        ${If} $0 = 1
            StrCpy $AutoStart 0
        ${Else}
            StrCpy $AutoStart 1
        ${EndIf}
    ${EndIf}
    ${GetParameters} $1
    ClearErrors
    ${GetOptions} $1 "/AUTOSTART=" $0
    ${IfNot} ${Errors}
        ${If} $0 == 1
            StrCpy $AutoStart 1
        ${Else}
            StrCpy $AutoStart 0
        ${EndIf}
    ${EndIf}
FunctionEnd

Function OptionsPage
    !insertmacro MUI_HEADER_TEXT "$(OptionsTitle)" "$(OptionsSubtitle)"
    nsDialogs::Create 1018
    Pop $0
    ${If} $0 == error
        Abort
    ${EndIf}
    ${NSD_CreateLabel} 0 0 100% 36u "$(OptionsText)"
    Pop $0
    ${NSD_CreateCheckbox} 0 44u 100% 12u "$(StartAtSignIn)"
    Pop $AutoStartBox
    ${If} $AutoStart = 1
        ${NSD_Check} $AutoStartBox
    ${EndIf}
    nsDialogs::Show
FunctionEnd

Function OptionsPageLeave
    ${NSD_GetState} $AutoStartBox $0
    ${If} $0 = ${BST_CHECKED}
        StrCpy $AutoStart 1
    ${Else}
        StrCpy $AutoStart 0
    ${EndIf}
FunctionEnd

Function StartProgram
    ; Started from its folder, as the shortcut and the Run entry start it.
    SetOutPath "$INSTDIR"
    Exec '"$INSTDIR\${EXE_NAME}"'
FunctionEnd

Section "-Program"
    ; An older version still running holds its file: end it first.
    Call EndRunningCopies

    SetOutPath "$INSTDIR"
    File "/oname=${EXE_NAME}" "${PROGRAM}"
    File "${DOCS_DIR}/README.md"
    File "${DOCS_DIR}/README.zh-CN.md"
    !insertmacro INSTALL_GUIDE
    WriteUninstaller "$INSTDIR\uninstall.exe"

    CreateShortcut "${SHORTCUT}" "$INSTDIR\${EXE_NAME}" "" "$INSTDIR\${EXE_NAME}" 0
    CreateShortcut "${GUIDE_SHORTCUT}" "$INSTDIR\${GUIDE_FILE}"

    ${If} $AutoStart = 1
        WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\${EXE_NAME}"'
        ; Chosen here, so on again where Task Manager had turned it off.
        Call StartupTurnedOff
        ${If} $0 = 1
            WriteRegBin HKCU "${APPROVED_KEY}" "${RUN_VALUE}" 020000000000000000000000
        ${EndIf}
    ${Else}
        DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
        DeleteRegValue HKCU "${APPROVED_KEY}" "${RUN_VALUE}"
    ${EndIf}

    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT_NAME} ${PRODUCT_NAME_EN}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${EXE_NAME}",0'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Function .onInstSuccess
    ${IfNot} ${Silent}
        Return
    ${EndIf}
    ${GetParameters} $1
    ClearErrors
    ${GetOptions} $1 "/LAUNCH=" $0
    ${If} ${Errors}
        ; Bring back what the upgrade had to end.
        ${If} $EndedCopies > 0
            Call StartProgram
        ${EndIf}
    ${ElseIf} $0 == 1
        Call StartProgram
    ${EndIf}
FunctionEnd

Function un.onInit
    !insertmacro CHOOSE_LANGUAGE
FunctionEnd

Section "Uninstall"
    Call un.EndRunningCopies

    ; Only what the installer put there: the folder may have been chosen by
    ; hand and hold other files. The pictures on drive D: are the user's.
    Delete "$INSTDIR\${EXE_NAME}"
    Delete "$INSTDIR\README.md"
    Delete "$INSTDIR\README.zh-CN.md"
    !insertmacro REMOVE_GUIDE
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"

    Delete "${SHORTCUT}"
    Delete "${GUIDE_SHORTCUT}"
    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
    DeleteRegValue HKCU "${APPROVED_KEY}" "${RUN_VALUE}"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
