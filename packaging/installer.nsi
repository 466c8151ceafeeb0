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
;   /HOSTA=host /HOSTB=host /HOSTC=host
;                   the picture services (name or address, optional :port;
;                   see the README), checked as the program checks them. An
;                   empty one means the built-in default. Without them an
;                   upgrade keeps the earlier values. A refused value makes
;                   the installer exit with code 2 before it changes anything,
;                   naming the value in %TEMP%\wallpaper-switcher-setup.log.
;   The options page also takes the switching interval (minutes), prefilled
;   with the one the program kept (0.1 for a new install) and checked as the
;   program checks it; silent installs leave it as it is.
;   /D=DIR          install folder (NSIS's own; last on the command line). An
;                   upgrade always goes to the folder of the installed copy.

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
; Ends the running copy (the program's --quit), so nobody needs Task Manager.
!define QUIT_SHORTCUT "$SMPROGRAMS\退出${PRODUCT_NAME}.lnk"
; What the program keeps outside its folder: the cache of pictures (with the
; history of those shown) and the list of refused pictures.
!define CACHE_DIR "$LOCALAPPDATA\WallpaperSwitcher"
!define DATA_DIR "$APPDATA\WallpaperSwitcher"
; The program's picture service settings (HostA, HostB, HostC).
!define SETTINGS_KEY "Software\Vemrak\WallpaperSwitcher"
!define SETUP_LOG "$TEMP\wallpaper-switcher-setup.log"

Name "$(ProductTitle)"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\wallpaper-switcher"
; An upgrade goes where the program already is.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
; At the foot of every page, in every language: the product's Chinese name.
BrandingText "${PRODUCT_NAME} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT_NAME} ${PRODUCT_NAME_EN}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT_NAME}安装程序"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${COPYRIGHT}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"

Var AutoStart        ; 1: write the Run entry
Var AutoStartBox     ; the checkbox on the options page
Var EndedCopies      ; how many running copies were ended
Var Upgrade          ; 1: a copy is installed; it is upgraded where it is
Var HostA            ; the picture services to write; empty: the default
Var HostB
Var HostC
Var HostABox
Var HostBBox
Var HostCBox
Var Interval         ; the switching interval in minutes, as the program keeps it
Var IntervalKept     ; the one the program (or an earlier install) kept; empty: none
Var IntervalBox
Var HostACategories  ; the labels of each host's categories, from the program
Var HostBCategories
Var HostCCategories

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
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipOnUpgrade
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
LangString UninstallText ${LANG_ENGLISH} "${PRODUCT_NAME_EN} will be removed, with its shortcuts, its start at sign-in, its settings in the registry, its picture cache and history ($LOCALAPPDATA\WallpaperSwitcher) and its list of refused pictures ($APPDATA\WallpaperSwitcher); every copy of it started from the install folder that is still running is ended first. The pictures in D:\壁纸 and the favourites in D:\壁纸\收藏 stay."
LangString UninstallText ${LANG_SIMPCHINESE} "将卸载壁纸切换，并删除它的开始菜单快捷方式、登录时自动启动项、注册表中的设置、图片缓存和最近的壁纸（$LOCALAPPDATA\WallpaperSwitcher）以及“不要这张”的列表（$APPDATA\WallpaperSwitcher）。从安装文件夹启动、仍在运行的壁纸切换会先被结束。D:\壁纸 中的图片和 D:\壁纸\收藏 中收藏的图片会保留。"
LangString OptionsTitle ${LANG_ENGLISH} "Options"
LangString OptionsTitle ${LANG_SIMPCHINESE} "选项"
LangString OptionsSubtitle ${LANG_ENGLISH} "Choose whether the wallpaper switcher starts when you sign in, and where its pictures come from."
LangString OptionsSubtitle ${LANG_SIMPCHINESE} "选择是否在登录时自动启动，以及图片从哪里来。"
LangString OptionsText ${LANG_ENGLISH} "The wallpaper switcher keeps changing the desktop wallpaper in the background until it is ended. It can start by itself whenever you sign in to Windows."
LangString OptionsText ${LANG_SIMPCHINESE} "壁纸切换会一直在后台更换桌面壁纸，关闭它的窗口也不会停止，直到在任务管理器中结束它。勾选“登录时自动启动”，每次登录 Windows 时它就会自动启动。"
LangString StartAtSignIn ${LANG_ENGLISH} "&Start when I sign in"
LangString StartAtSignIn ${LANG_SIMPCHINESE} "登录时自动启动(&S)"
LangString StartNow ${LANG_ENGLISH} "Start the wallpaper switcher now"
LangString StartNow ${LANG_SIMPCHINESE} "立即启动壁纸切换"
LangString OpenGuide ${LANG_ENGLISH} "Open the user's guide (in Chinese)"
LangString OpenGuide ${LANG_SIMPCHINESE} "打开使用说明"
LangString ServicesText ${LANG_ENGLISH} "Picture services (host name or address, optionally :port; empty: the built-in one):"
LangString ServicesText ${LANG_SIMPCHINESE} "图片服务（填主机名或地址，可以带端口，例如 192.168.1.20:8080；留空就用内置的）："
LangString HostALabel ${LANG_ENGLISH} "A ($HostACategories):"
LangString HostALabel ${LANG_SIMPCHINESE} "服务 A（$HostACategories）："
LangString HostBLabel ${LANG_ENGLISH} "B ($HostBCategories):"
LangString HostBLabel ${LANG_SIMPCHINESE} "服务 B（$HostBCategories）："
LangString HostCLabel ${LANG_ENGLISH} "C ($HostCCategories, HTTPS):"
LangString HostCLabel ${LANG_SIMPCHINESE} "服务 C（$HostCCategories，https）："
LangString HostRefused ${LANG_ENGLISH} "The picture service"
LangString HostRefused ${LANG_SIMPCHINESE} "图片服务"
LangString HostRefusedBecause ${LANG_ENGLISH} ": "
LangString HostRefusedBecause ${LANG_SIMPCHINESE} " 填写有误："
LangString HostCheckFailed ${LANG_ENGLISH} "it could not be checked"
LangString HostCheckFailed ${LANG_SIMPCHINESE} "无法检查这个值"
LangString IntervalLabel ${LANG_ENGLISH} "Change the picture every (minutes):"
LangString IntervalLabel ${LANG_SIMPCHINESE} "每隔几分钟换一张："
LangString IntervalNote ${LANG_ENGLISH} "0.1 min: every 6 s; services: 600 downloads/h, Bing and Wallhaven at most 60/h; a metered line gets cached pictures only."
LangString IntervalNote ${LANG_SIMPCHINESE} "每 6 秒一张：图片服务每小时约下载 600 张，必应和 Wallhaven 最多 60 张；按流量计费时只换已下载的图片。"
LangString IntervalRefused ${LANG_ENGLISH} "The interval"
LangString IntervalRefused ${LANG_SIMPCHINESE} "切换间隔"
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

; Checks the value $R0 for host $R1 (A, B or C) as the program checks it:
; leaves the host it names in $R2 and "" in $R3, or the reason in $R3. The
; value goes through the environment, so no quoting can change the command.
Function CheckHost
    Push $0
    Push $1
    System::Call 'kernel32::SetEnvironmentVariableW(w "WALLPAPER_HOST_VALUE", w R0) i'
    System::Call 'kernel32::SetEnvironmentVariableW(w "WALLPAPER_HOST_KEY", w R1) i'
    System::Call 'kernel32::SetEnvironmentVariableW(w "WALLPAPER_HOST_RESULT", w "$PLUGINSDIR\host_check.txt") i'
    Delete "$PLUGINSDIR\host_check.txt"
    StrCpy $0 2
    ExecWait '"$PLUGINSDIR\host_check.exe"' $0
    StrCpy $R2 ""
    StrCpy $R3 "$(HostCheckFailed)"
    ClearErrors
    FileOpen $1 "$PLUGINSDIR\host_check.txt" r
    ${IfNot} ${Errors}
        FileReadUTF16LE $1 $R2
        FileClose $1
        ${If} $0 = 0
            StrCpy $R3 ""
        ${ElseIf} $0 = 1
            StrCpy $R3 $R2
            StrCpy $R2 ""
        ${Else}
            StrCpy $R2 ""
        ${EndIf}
    ${EndIf}
    Pop $1
    Pop $0
FunctionEnd

;  Checks the interval $R0 as the program checks its field: leaves the text to
; keep in $R2 (0.1 for an empty one) and "" in $R3, or the reason in $R3.
Function CheckInterval
    Push $0
    Push $1
    System::Call 'kernel32::SetEnvironmentVariableW(w "WALLPAPER_HOST_ASK", w "interval") i'
    System::Call 'kernel32::SetEnvironmentVariableW(w "WALLPAPER_HOST_VALUE", w R0) i'
    System::Call 'kernel32::SetEnvironmentVariableW(w "WALLPAPER_HOST_RESULT", w "$PLUGINSDIR\host_check.txt") i'
    Delete "$PLUGINSDIR\host_check.txt"
    StrCpy $0 2
    ExecWait '"$PLUGINSDIR\host_check.exe"' $0
    System::Call 'kernel32::SetEnvironmentVariableW(w "WALLPAPER_HOST_ASK", p 0) i'
    StrCpy $R2 ""
    StrCpy $R3 "$(HostCheckFailed)"
    ClearErrors
    FileOpen $1 "$PLUGINSDIR\host_check.txt" r
    ${IfNot} ${Errors}
        FileReadUTF16LE $1 $R2
        FileClose $1
        ${If} $0 = 0
            StrCpy $R3 ""
        ${ElseIf} $0 = 1
            StrCpy $R3 $R2
            StrCpy $R2 ""
        ${Else}
            StrCpy $R2 ""
        ${EndIf}
    ${EndIf}
    Pop $1
    Pop $0
FunctionEnd

; The labels of host $R1's (A, B or C) categories, from the program's own
; category table, in $R2; empty when they cannot be had.
Function HostCategories
    Push $0
    Push $1
    System::Call 'kernel32::SetEnvironmentVariableW(w "WALLPAPER_HOST_ASK", w "categories") i'
    System::Call 'kernel32::SetEnvironmentVariableW(w "WALLPAPER_HOST_KEY", w R1) i'
    System::Call 'kernel32::SetEnvironmentVariableW(w "WALLPAPER_HOST_RESULT", w "$PLUGINSDIR\host_check.txt") i'
    Delete "$PLUGINSDIR\host_check.txt"
    StrCpy $0 2
    ExecWait '"$PLUGINSDIR\host_check.exe"' $0
    System::Call 'kernel32::SetEnvironmentVariableW(w "WALLPAPER_HOST_ASK", p 0) i'
    StrCpy $R2 ""
    ClearErrors
    FileOpen $1 "$PLUGINSDIR\host_check.txt" r
    ${IfNot} ${Errors}
        ${If} $0 = 0
            FileReadUTF16LE $1 $R2
        ${EndIf}
        FileClose $1
    ${EndIf}
    Pop $1
    Pop $0
FunctionEnd

; The value of switch $R5 (such as "/HOSTA=") in the command line $R4, in
; $R0; the error flag when it is not there. Unlike GetOptions it keeps the
; slashes of a pasted URL: a value ends at the next " /" (or at its closing
; quote, for a switch written in quotes).
Function GetSwitch
    Push $1
    Push $2
    Push $3
    Push $4
    Push $5
    StrLen $1 $R5
    StrLen $2 $R4
    StrCpy $3 0
    StrCpy $R0 ""
    ${Do}
        ${If} $3 >= $2
            SetErrors
            ${Break}
        ${EndIf}
        StrCpy $4 $R4 $1 $3
        ; StrCmp ignores case, as switches do.
        ${If} $4 == $R5
            StrCpy $5 ""
            ${If} $3 > 0
                IntOp $4 $3 - 1
                StrCpy $5 $R4 1 $4
            ${EndIf}
            ${If} $3 = 0
            ${OrIf} $5 == " "
            ${OrIf} $5 == '"'
                IntOp $3 $3 + $1
                StrCpy $R0 $R4 "" $3
                ; Where the value ends.
                StrLen $2 $R0
                StrCpy $3 0
                ${DoWhile} $3 < $2
                    StrCpy $4 $R0 1 $3
                    ${If} $5 == '"'
                        ${IfThen} $4 == '"' ${|} ${ExitDo} ${|}
                    ${Else}
                        StrCpy $4 $R0 2 $3
                        ${IfThen} $4 == " /" ${|} ${ExitDo} ${|}
                    ${EndIf}
                    IntOp $3 $3 + 1
                ${Loop}
                StrCpy $R0 $R0 $3
                ClearErrors
                ${Break}
            ${EndIf}
        ${EndIf}
        IntOp $3 $3 + 1
    ${Loop}
    Pop $5
    Pop $4
    Pop $3
    Pop $2
    Pop $1
FunctionEnd

; /HOST<key>= from the command line $R4 into ${var}: the checked host, "" for
; an empty value, or what was there before when the switch is not given. A
; refused value ends the installer (code 2) with nothing changed.
!macro HOST_SWITCH key var
    StrCpy $R5 "/HOST${key}="
    Call GetSwitch
    ${IfNot} ${Errors}
        ${If} $R0 == ""
            StrCpy ${var} ""
        ${Else}
            StrCpy $R1 ${key}
            Call CheckHost
            ${If} $R3 != ""
                Call RefuseHost
            ${EndIf}
            StrCpy ${var} $R2
        ${EndIf}
    ${EndIf}
!macroend

; Says why /HOST$R1=$R0 is refused ($R3), in the log and, with pages, in a
; box; then leaves with code 2.
Function RefuseHost
    FileOpen $0 "${SETUP_LOG}" w
    FileWriteWord $0 0xFEFF
    FileWriteUTF16LE $0 "/HOST$R1=$R0: $(HostRefused) $R1 “$R0”: $R3$\r$\n"
    FileClose $0
    MessageBox MB_ICONSTOP "$(HostRefused) $R1 “$R0”$(HostRefusedBecause)$R3" /SD IDOK
    SetErrorLevel 2
    Quit
FunctionEnd

Function SkipOnUpgrade
    ${If} $Upgrade = 1
        Abort
    ${EndIf}
FunctionEnd

Function .onInit
    !insertmacro CHOOSE_LANGUAGE
    InitPluginsDir
    File "/oname=$PLUGINSDIR\host_check.exe" "${HOST_CHECK}"
    ; An upgrade goes to the folder of the installed copy, whatever /D says,
    ; so that there is never a second install.
    StrCpy $Upgrade 0
    ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $0 != ""
    ${AndIf} ${FileExists} "$0\${EXE_NAME}"
        StrCpy $INSTDIR $0
        StrCpy $Upgrade 1
    ${EndIf}
    ; The picture services: the switches, else the values written before.
    ReadRegStr $HostA HKCU "${SETTINGS_KEY}" "HostA"
    ReadRegStr $HostB HKCU "${SETTINGS_KEY}" "HostB"
    ReadRegStr $HostC HKCU "${SETTINGS_KEY}" "HostC"
    ${GetParameters} $R4
    !insertmacro HOST_SWITCH A $HostA
    !insertmacro HOST_SWITCH B $HostB
    !insertmacro HOST_SWITCH C $HostC
    ; The interval the program kept, else the first start's; /INTERVAL=
    ; (minutes, as the program's field takes them) over both.
    ReadRegStr $IntervalKept HKCU "${SETTINGS_KEY}" "Interval"
    StrCpy $Interval $IntervalKept
    ${If} $Interval == ""
        StrCpy $Interval "0.1"
    ${EndIf}
    StrCpy $R5 "/INTERVAL="
    Call GetSwitch
    ${IfNot} ${Errors}
        Call CheckInterval
        ${If} $R3 != ""
            FileOpen $0 "${SETUP_LOG}" w
            FileWriteWord $0 0xFEFF
            FileWriteUTF16LE $0 "/INTERVAL=$R0: $(IntervalRefused)“$R0”$(HostRefusedBecause)$R3$\r$\n"
            FileClose $0
            MessageBox MB_ICONSTOP "$(IntervalRefused)“$R0”$(HostRefusedBecause)$R3" /SD IDOK
            SetErrorLevel 2
            Quit
        ${EndIf}
        StrCpy $Interval $R2
    ${EndIf}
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
    ${If} $HostACategories == ""
        StrCpy $R1 A
        Call HostCategories
        StrCpy $HostACategories $R2
        StrCpy $R1 B
        Call HostCategories
        StrCpy $HostBCategories $R2
        StrCpy $R1 C
        Call HostCategories
        StrCpy $HostCCategories $R2
    ${EndIf}
    nsDialogs::Create 1018
    Pop $0
    ${If} $0 == error
        Abort
    ${EndIf}
    ${NSD_CreateLabel} 0 0 100% 36u "$(OptionsText)"
    Pop $0
    ${NSD_CreateCheckbox} 0 38u 100% 12u "$(StartAtSignIn)"
    Pop $AutoStartBox
    ${If} $AutoStart = 1
        ${NSD_Check} $AutoStartBox
    ${EndIf}
    ${NSD_CreateLabel} 0 52u 100% 10u "$(ServicesText)"
    Pop $0
    ${NSD_CreateLabel} 0 66u 35% 10u "$(HostALabel)"
    Pop $0
    ${NSD_CreateText} 36% 64u 64% 12u "$HostA"
    Pop $HostABox
    ${NSD_CreateLabel} 0 80u 35% 10u "$(HostBLabel)"
    Pop $0
    ${NSD_CreateText} 36% 78u 64% 12u "$HostB"
    Pop $HostBBox
    ${NSD_CreateLabel} 0 94u 35% 10u "$(HostCLabel)"
    Pop $0
    ${NSD_CreateText} 36% 92u 64% 12u "$HostC"
    Pop $HostCBox
    ${NSD_CreateLabel} 0 110u 35% 10u "$(IntervalLabel)"
    Pop $0
    ${NSD_CreateText} 36% 108u 20% 12u "$Interval"
    Pop $IntervalBox
    ${NSD_CreateLabel} 0 124u 100% 10u "$(IntervalNote)"
    Pop $0
    nsDialogs::Show
FunctionEnd

; A field's value into ${var}, checked; a refused one keeps the page open.
!macro HOST_FIELD key box var
    ${NSD_GetText} ${box} $R0
    ${If} $R0 == ""
        StrCpy ${var} ""
    ${Else}
        StrCpy $R1 ${key}
        Call CheckHost
        ${If} $R3 != ""
            MessageBox MB_ICONEXCLAMATION "$(HostRefused) ${key} “$R0”$(HostRefusedBecause)$R3"
            SendMessage $HWNDPARENT ${WM_NEXTDLGCTL} ${box} 1
            Abort
        ${EndIf}
        StrCpy ${var} $R2
    ${EndIf}
!macroend

Function OptionsPageLeave
    !insertmacro HOST_FIELD A $HostABox $HostA
    !insertmacro HOST_FIELD B $HostBBox $HostB
    !insertmacro HOST_FIELD C $HostCBox $HostC
    ${NSD_GetText} $IntervalBox $R0
    Call CheckInterval
    ${If} $R3 != ""
        MessageBox MB_ICONEXCLAMATION "$(IntervalRefused)“$R0”$(HostRefusedBecause)$R3"
        SendMessage $HWNDPARENT ${WM_NEXTDLGCTL} $IntervalBox 1
        Abort
    ${EndIf}
    StrCpy $Interval $R2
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

!macro WRITE_HOST name value
    ${If} ${value} == ""
        DeleteRegValue HKCU "${SETTINGS_KEY}" "${name}"
    ${Else}
        WriteRegStr HKCU "${SETTINGS_KEY}" "${name}" "${value}"
    ${EndIf}
!macroend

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
    CreateShortcut "${QUIT_SHORTCUT}" "$INSTDIR\${EXE_NAME}" "--quit" "$INSTDIR\${EXE_NAME}" 0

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

    !insertmacro WRITE_HOST HostA $HostA
    !insertmacro WRITE_HOST HostB $HostB
    !insertmacro WRITE_HOST HostC $HostC
    ; Written when the user chose one or one was kept; a new install left at
    ; the first start's 0.1 writes nothing, so the program's own default holds.
    ${If} $Interval != $IntervalKept
    ${AndIf} $Interval != "0.1"
    ${OrIf} $IntervalKept != ""
        WriteRegStr HKCU "${SETTINGS_KEY}" "Interval" "$Interval"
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
    Delete "${QUIT_SHORTCUT}"
    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
    DeleteRegValue HKCU "${APPROVED_KEY}" "${RUN_VALUE}"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
    ; The program's settings. An INI beside the program is the user's own
    ; (the installer never writes one), so it stays, and with it the folder.
    DeleteRegKey HKCU "${SETTINGS_KEY}"
    DeleteRegKey /ifempty HKCU "Software\Vemrak"
    ; The cache (up to 200 MB of downloaded pictures, and the history of those
    ; shown) and the list of refused pictures. Never D:\壁纸 or its 收藏:
    ; those pictures are the user's.
    RMDir /r "${CACHE_DIR}"
    RMDir /r "${DATA_DIR}"
SectionEnd
