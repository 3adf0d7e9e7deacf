; The Windows installer, built by scripts/make-windows-installer.sh:
;   makensis -INPUTCHARSET UTF8 -DVERSION=0.3.2 -DEXE=path\to\oradesk.exe
;            -DOUTFILE=vandro-server-setup-0.3.2.exe installer.nsi
;
; A per-user install without administrator rights. It understands the
; switches the program's updater passes, which are Inno Setup's:
;   /SILENT             progress only, no questions
;   /VERYSILENT         no window at all
;   /SUPPRESSMSGBOXES   no message boxes (their default answer is taken)
;   /NOCANCEL           no cancel button
;   /LOG=<path>         a log of every step
;   /CLOSEAPPLICATIONS  a running program is asked to quit through its
;                       dashboard, waited for, and only then ended by force
;   /RESTARTAPPLICATIONS  the program is started again afterwards
;   /AUTOSTART=yes|no   start at log-on set without asking
; Unknown switches are ignored. Settings and data beside the executable
; (config.json, data\) are never touched by an install or an update.
; An install that runs as administrator lets the proxy's UDP port through
; Windows Firewall (the program's own --allow-firewall step); the uninstaller
; takes that rule out again (--remove-firewall).

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!ifndef VERSION | EXE | OUTFILE
  !error "VERSION, EXE and OUTFILE must be defined"
!endif

!define TITLE "Nimbrel服务端"
!define SLUG "vandro-server"
!define EXE_NAME "oradesk.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${SLUG}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define DEFAULT_DASHBOARD "127.0.0.1:8088"
; The proxy's port when config.json names none, as the program's defaults
; have it ("[::]:36712").
!define DEFAULT_LISTEN_PORT 36712
!define FIREWALL_RULE "${TITLE} (UDP)"
; Tenths of a second a running program gets to quit when asked, and to end
; when forced.
!define QUIT_GRACE_TENTHS 150
!define KILL_GRACE_MS 5000

!include LogicLib.nsh
!include FileFunc.nsh
!include WordFunc.nsh
!include nsDialogs.nsh

LoadLanguageFile "${NSISDIR}\Contrib\Language files\SimpChinese.nlf"
Name "${TITLE}"
OutFile "${OUTFILE}"
; The newest of the folders that the program's migration knows.
InstallDir "$LOCALAPPDATA\Programs\${TITLE}"
BrandingText "${TITLE} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${TITLE}"
VIAddVersionKey /LANG=0 "FileDescription" "${TITLE} Setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${TITLE}"

Var Silent          ; "progress", "none" or "" (interactive)
Var NoMsgBoxes
Var NoCancel
Var LogPath
Var CloseApps
Var RestartApps
Var Autostart       ; "yes", "no" or "" (keep, or ask when interactive)
Var AutostartBox
Var ClosedAny
Var RemoveData

Page directory SkipWhenQuiet
Page custom AutostartPage AutostartPageLeave
Page instfiles "" ShowProgress
UninstPage uninstConfirm un.SkipWhenQuiet
UninstPage instfiles

; ---------------------------------------------------------------------------
; The log: UTF-16 with a byte order mark, so the Chinese title stays
; readable in Notepad whatever the system's code page.

!macro LogLine text
  Push `${text}`
  !ifdef __UNINSTALL__
    Call un.LogLine
  !else
    Call LogLine
  !endif
!macroend
!define Log "!insertmacro LogLine"

!macro LogFunctions prefix
Function ${prefix}LogLine
  Exch $0
  Push $1
  Push $2
  DetailPrint $0
  ${If} $LogPath != ""
    ClearErrors
    FileOpen $1 $LogPath a
    ${IfNot} ${Errors}
      FileSeek $1 0 END $2
      ${If} $2 == 0
        FileWriteUTF16LE /BOM $1 ""
      ${EndIf}
      Call ${prefix}Now
      Pop $2
      FileWriteUTF16LE $1 "$2   $0$\r$\n"
      FileClose $1
    ${EndIf}
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

Function ${prefix}Now
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  ${GetTime} "" "L" $0 $1 $2 $3 $4 $5 $6
  StrCpy $0 "$2-$1-$0 $4:$5:$6"
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd
!macroend
!insertmacro LogFunctions ""
!insertmacro LogFunctions "un."

!macro Message flags text default
  ${If} $NoMsgBoxes == ""
  ${AndIf} $Silent != "none"
    MessageBox ${flags} `${text}` /SD ${default}
  ${EndIf}
!macroend

; ---------------------------------------------------------------------------
; Switches.

!macro ParseSwitches prefix
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/SILENT" $R1
  ${IfNot} ${Errors}
    StrCpy $Silent "progress"
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/VERYSILENT" $R1
  ${IfNot} ${Errors}
    StrCpy $Silent "none"
  ${EndIf}
  ${If} ${Silent}
    StrCpy $Silent "none"
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/SUPPRESSMSGBOXES" $R1
  ${IfNot} ${Errors}
    StrCpy $NoMsgBoxes 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/NOCANCEL" $R1
  ${IfNot} ${Errors}
    StrCpy $NoCancel 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/CLOSEAPPLICATIONS" $R1
  ${IfNot} ${Errors}
    StrCpy $CloseApps 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/RESTARTAPPLICATIONS" $R1
  ${IfNot} ${Errors}
    StrCpy $RestartApps 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/REMOVEDATA" $R1
  ${IfNot} ${Errors}
    StrCpy $RemoveData 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/AUTOSTART=" $R1
  ${IfNot} ${Errors}
    ${If} $R1 == "yes"
      StrCpy $Autostart "yes"
    ${ElseIf} $R1 == "no"
      StrCpy $Autostart "no"
    ${EndIf}
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/LOG=" $R1
  ${IfNot} ${Errors}
    StrCpy $LogPath $R1
  ${EndIf}
  ${If} $Silent == "none"
    SetSilent silent
  ${EndIf}
!macroend

; ---------------------------------------------------------------------------
; Running copies of the installed program. $R9 says what to do with each:
; "count" or "kill". Leaves the number found on the stack and the first
; process id in $R8.

!define TH32CS_SNAPPROCESS 2
!define PROCESS_TERMINATE 0x0001
!define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
!define SYNCHRONIZE 0x00100000

!macro ProcessFunctions prefix
Function ${prefix}ForEachRunning
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  StrCpy $7 0
  System::Call 'kernel32::CreateToolhelp32Snapshot(i ${TH32CS_SNAPPROCESS}, i 0) p .r0'
  ${If} $0 P<> -1
    ; PROCESSENTRY32W with the 64-bit layout: the heap id is pointer-sized
    ; and aligned, the whole record padded to 568 bytes.
    System::Call '*(i 568, i, i, i, l, i, i, i, i, i, &w260, i) p .r1'
    System::Call 'kernel32::Process32FirstW(p r0, p r1) i .r2'
    ${DoWhile} $2 <> 0
      System::Call '*$1(i, i, i .r3, i, l, i, i, i, i, i, &w260 .r4)'
      ${If} $4 == "${EXE_NAME}"
        System::Call 'kernel32::OpenProcess(i ${PROCESS_QUERY_LIMITED_INFORMATION}|${PROCESS_TERMINATE}|${SYNCHRONIZE}, i 0, i r3) p .r5'
        ${If} $5 P<> 0
          System::Call 'kernel32::QueryFullProcessImageNameW(p r5, i 0, w .r4, *i ${NSIS_MAX_STRLEN}) i .r6'
          ${If} $6 <> 0
          ${AndIf} $4 == "$INSTDIR\${EXE_NAME}"
            ${If} $7 == 0
              StrCpy $R8 $3
            ${EndIf}
            IntOp $7 $7 + 1
            ${If} $R9 == "kill"
              ${Log} "Process $3 did not quit; ending it."
              System::Call 'kernel32::TerminateProcess(p r5, i 1)'
              System::Call 'kernel32::WaitForSingleObject(p r5, i ${KILL_GRACE_MS}) i .r6'
              ${Log} "Process $3 ended."
            ${EndIf}
          ${EndIf}
          System::Call 'kernel32::CloseHandle(p r5)'
        ${EndIf}
      ${EndIf}
      System::Call 'kernel32::Process32NextW(p r0, p r1) i .r2'
    ${Loop}
    System::Free $1
    System::Call 'kernel32::CloseHandle(p r0)'
  ${EndIf}
  StrCpy $0 $7
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; A text value from config.json beside the executable (two-space indented,
; one key per line, as the program writes it), else a default: push the
; default, then the key; leaves the value.
Function ${prefix}ConfigValue
  Exch $0
  Exch
  Exch $1
  Push $2
  Push $3
  ClearErrors
  FileOpen $2 "$INSTDIR\config.json" r
  ${IfNot} ${Errors}
    ${Do}
      ClearErrors
      FileRead $2 $3
      ${IfThen} ${Errors} ${|} ${ExitDo} ${|}
      ${WordFind2X} $3 '"$0": "' '"' "E+1" $3
      ${IfNot} ${Errors}
      ${AndIf} $3 != ""
        StrCpy $1 $3
        ${ExitDo}
      ${EndIf}
    ${Loop}
    FileClose $2
  ${EndIf}
  StrCpy $0 $1
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

Function ${prefix}DashboardAddress
  Push "${DEFAULT_DASHBOARD}"
  Push "dashboardAddr"
  Call ${prefix}ConfigValue
FunctionEnd

; Sends POST /api/quit to the dashboard at the address on the stack
; (host:port, the host 127.0.0.1, localhost or [::1]); leaves the status
; line of the answer, or "" when there was none.
Function ${prefix}RequestQuit
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  ; host:port, split at the last colon
  ${WordFind} $0 ":" "-1" $1
  StrLen $2 $1
  IntOp $2 $2 + 1
  IntOp $2 0 - $2
  StrCpy $2 $0 $2
  StrCpy $7 ""
  System::Alloc 512
  Pop $3
  System::Call 'ws2_32::WSAStartup(i 0x0202, p r3) i .r4'
  System::Free $3
  ${If} $4 == 0
    System::Call 'ws2_32::htons(i r1) i .r5'
    ${If} $2 == "[::1]"
      ; sockaddr_in6 for ::1
      System::Call 'ws2_32::socket(i 23, i 1, i 6) p .r3'
      System::Call '*(&i2 23, &i2 r5, i 0, i 0, i 0, i 0, i 0x01000000, i 0) p .r6'
      StrCpy $4 28
    ${Else}
      StrCpy $2 "127.0.0.1"
      System::Call 'ws2_32::socket(i 2, i 1, i 6) p .r3'
      System::Call '*(&i2 2, &i2 r5, i 0x0100007f, i 0, i 0) p .r6'
      StrCpy $4 16
    ${EndIf}
    ; A program that hangs still has its socket accepted by the system: its
    ; silence must not hold the installer.
    System::Call '*(i 10000) p .r5'
    System::Call 'ws2_32::setsockopt(p r3, i 0xffff, i 0x1006, p r5, i 4)'
    System::Free $5
    System::Call 'ws2_32::connect(p r3, p r6, i r4) i .r4'
    System::Free $6
    ${If} $4 == 0
      StrCpy $5 "POST /api/quit HTTP/1.1$\r$\nHost: $0$\r$\nContent-Length: 0$\r$\nConnection: close$\r$\n$\r$\n"
      StrLen $6 $5
      System::Call 'ws2_32::send(p r3, m r5, i r6, i 0) i .r4'
      System::Alloc 128
      Pop $6
      System::Call 'ws2_32::recv(p r3, p r6, i 127, i 0) i .r4'
      ${If} $4 > 0
        System::Call '*$6(&m127 .r7)'
        ${WordFind} $7 "$\r$\n" "+1" $7
      ${EndIf}
      System::Free $6
    ${EndIf}
    System::Call 'ws2_32::closesocket(p r3)'
    System::Call 'ws2_32::WSACleanup()'
  ${EndIf}
  StrCpy $0 $7
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Asks a running program to quit through its own dashboard, waits, and only
; then ends it by force.
Function ${prefix}CloseApplications
  Push $0
  Push $1
  StrCpy $R9 "count"
  Call ${prefix}ForEachRunning
  Pop $0
  ${If} $0 == 0
    ${Log} "The program is not running."
  ${Else}
    StrCpy $ClosedAny 1
    Call ${prefix}DashboardAddress
    Pop $1
    ${Log} "Asking the running program (process $R8) to quit: POST http://$1/api/quit"
    Push $1
    Call ${prefix}RequestQuit
    Pop $1
    ${If} $1 == ""
      ${Log} "The dashboard does not answer."
    ${Else}
      ${Log} "Dashboard answered: $1"
    ${EndIf}
    StrCpy $1 0
    ${Do}
      StrCpy $R9 "count"
      Call ${prefix}ForEachRunning
      Pop $0
      ${IfThen} $0 == 0 ${|} ${ExitDo} ${|}
      ${IfThen} $1 >= ${QUIT_GRACE_TENTHS} ${|} ${ExitDo} ${|}
      Sleep 100
      IntOp $1 $1 + 1
    ${Loop}
    ${If} $0 == 0
      ${Log} "The program has quit."
    ${Else}
      StrCpy $R9 "kill"
      Call ${prefix}ForEachRunning
      Pop $0
    ${EndIf}
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro ProcessFunctions ""
!insertmacro ProcessFunctions "un."

; ---------------------------------------------------------------------------
; Install.

Function .onInit
  SetShellVarContext current
  !insertmacro ParseSwitches ""
FunctionEnd

Function SkipWhenQuiet
  ${If} $Silent != ""
    Abort
  ${EndIf}
FunctionEnd

Function ShowProgress
  ${If} $NoCancel != ""
    GetDlgItem $0 $HWNDPARENT 2
    EnableWindow $0 0
  ${EndIf}
  ${If} $Silent != ""
    SetAutoClose true
  ${EndIf}
FunctionEnd

; A running executable cannot be overwritten; finding out before writing
; gives a clear message instead of the generic retry box.
Function CanReplaceExecutable
  Push $0
  ClearErrors
  ${If} ${FileExists} "$INSTDIR\${EXE_NAME}"
    FileOpen $0 "$INSTDIR\${EXE_NAME}" a
    ${IfNot} ${Errors}
      FileClose $0
    ${EndIf}
  ${EndIf}
  Pop $0
FunctionEnd

; Start at log-on is offered in an interactive install, ticked when it is
; already on; a quiet install keeps it as it is unless /AUTOSTART says.
Function AutostartPage
  ${If} $Silent != ""
  ${OrIf} $Autostart != ""
    Abort
  ${EndIf}
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateCheckbox} 0 0 100% 12u "登录 Windows 时自动启动 ${TITLE}"
  Pop $AutostartBox
  ReadRegStr $0 HKCU "${RUN_KEY}" "${TITLE}"
  ${If} $0 != ""
    ${NSD_Check} $AutostartBox
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function AutostartPageLeave
  ${NSD_GetState} $AutostartBox $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $Autostart "yes"
  ${Else}
    StrCpy $Autostart "no"
  ${EndIf}
FunctionEnd

; The proxy's UDP port: the number after the last colon of config.json's
; listen address ("[::]:36712"), else the default.
Function ListenPort
  Push $0
  Push $1
  Push "[::]:${DEFAULT_LISTEN_PORT}"
  Push "listen"
  Call ConfigValue
  Pop $0
  ${WordFind} $0 ":" "-1" $0
  IntOp $1 $0 + 0
  ${If} "$1" != "$0"
  ${OrIf} $1 < 1
  ${OrIf} $1 > 65535
    StrCpy $0 ${DEFAULT_LISTEN_PORT}
  ${EndIf}
  Pop $1
  Exch $0
FunctionEnd

; Only an install with administrator rights can add a firewall rule; a
; per-user install leaves it to the program, whose dashboard asks for the
; rights when the user wants the rule. Whatever happens here, the install
; goes on.
Function AllowThroughFirewall
  Push $0
  Push $1
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    ${Log} "Firewall: not running as administrator; the program's dashboard can add the rule."
  ${Else}
    Call ListenPort
    Pop $0
    ${Log} "Firewall: allowing inbound UDP port $0: $\"$INSTDIR\${EXE_NAME}$\" --allow-firewall $0"
    ClearErrors
    ExecWait '"$INSTDIR\${EXE_NAME}" --allow-firewall $0' $1
    ${If} ${Errors}
      ${Log} "Firewall: the program could not be started; no rule added."
    ${ElseIf} $1 == 0
      ${Log} "Firewall: rule $\"${FIREWALL_RULE}$\" added."
    ${Else}
      ${Log} "Firewall: the program's step ended with status $1; no rule added."
    ${EndIf}
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

Section "Install"
  ${GetParameters} $0
  ${Log} "Setup of ${TITLE} ${VERSION} started."
  ${Log} "Command line: $0"
  ${Log} "Install folder: $INSTDIR"

  ${If} $CloseApps != ""
    Call CloseApplications
  ${EndIf}

  SetOutPath "$INSTDIR"
  Call CanReplaceExecutable
  ${If} ${Errors}
    ${Log} "Error: cannot replace $INSTDIR\${EXE_NAME} (is the program still running?)"
    ${Log} "Installation aborted."
    !insertmacro Message "MB_OK|MB_ICONSTOP" "无法替换 $INSTDIR\${EXE_NAME}，请先退出 ${TITLE} 再安装。" IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  File "/oname=${EXE_NAME}" "${EXE}"
  ${Log} "Installed: $INSTDIR\${EXE_NAME}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ${Log} "Uninstaller: $INSTDIR\uninstall.exe"

  CreateShortCut "$SMPROGRAMS\${TITLE}.lnk" "$INSTDIR\${EXE_NAME}"
  ${Log} "Start menu entry: $SMPROGRAMS\${TITLE}.lnk"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${TITLE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/M=${EXE_NAME} /S=0K /G=0" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
  ${Log} "Registered for Apps & features: HKCU\${UNINSTALL_KEY}"

  Call AllowThroughFirewall

  ${If} $Autostart == "yes"
    WriteRegStr HKCU "${RUN_KEY}" "${TITLE}" '"$INSTDIR\${EXE_NAME}"'
    ${Log} "Start at log-on: on"
  ${ElseIf} $Autostart == "no"
    DeleteRegValue HKCU "${RUN_KEY}" "${TITLE}"
    ${Log} "Start at log-on: off"
  ${Else}
    ReadRegStr $0 HKCU "${RUN_KEY}" "${TITLE}"
    ${If} $0 == ""
      ${Log} "Start at log-on kept as it was: off"
    ${Else}
      ${Log} "Start at log-on kept as it was: on"
    ${EndIf}
  ${EndIf}

  ; Only a program that was running is started again: a program closed here,
  ; or the one that started this update and has quit by itself (the
  ; dashboard quits at once, often before this installer looks).
  ${If} $RestartApps != ""
    ReadEnvStr $1 VANDRO_UPDATE_FROM_PID
    System::Call 'kernel32::SetEnvironmentVariable(t "VANDRO_UPDATE_FROM_PID", p 0)'
    System::Call 'kernel32::SetEnvironmentVariable(t "VANDRO_UPDATE_FROM_CWD", p 0)'
    System::Call 'kernel32::SetEnvironmentVariable(t "VANDRO_UPDATE_FROM_ARGS", p 0)'
    ${If} $ClosedAny == ""
    ${AndIf} $1 != ""
      ; One still running (a copy outside the install folder, which nothing
      ; here closes) is not doubled.
      StrCpy $2 258 ; WAIT_TIMEOUT: still running
      System::Call 'kernel32::OpenProcess(i ${SYNCHRONIZE}, i 0, i r1) p .r3'
      ${If} $3 P<> 0
        System::Call 'kernel32::WaitForSingleObject(p r3, i 0) i .r2'
        System::Call 'kernel32::CloseHandle(p r3)'
      ${Else}
        StrCpy $2 0
      ${EndIf}
      ${If} $2 != 258
        ${Log} "Process $1, which started this update, has quit by itself."
        StrCpy $ClosedAny 1
      ${EndIf}
    ${EndIf}
    ${If} $ClosedAny == ""
      ${Log} "No program was closed, so none is started."
    ${Else}
      SetOutPath "$INSTDIR"
      Exec '"$INSTDIR\${EXE_NAME}"'
      ${Log} "Started: $INSTDIR\${EXE_NAME}"
    ${EndIf}
  ${EndIf}

  ${Log} "Setup of ${TITLE} ${VERSION} finished."
SectionEnd

; ---------------------------------------------------------------------------
; Uninstall. Asks before removing the settings and data; a silent run
; (/S or /SILENT) keeps them unless /REMOVEDATA is given.

Function un.onInit
  SetShellVarContext current
  !insertmacro ParseSwitches "un."
FunctionEnd

Function un.SkipWhenQuiet
  ${If} $Silent != ""
    Abort
  ${EndIf}
FunctionEnd

; The rule goes with the program: it lets traffic in for a path in the
; user's own folder, which any later program put there would inherit. The
; program asks for administrator rights only when there is a rule and this
; uninstaller runs without them.
Function un.RemoveFromFirewall
  Push $0
  ${If} ${FileExists} "$INSTDIR\${EXE_NAME}"
    ${Log} "Firewall: removing the program's rule: $\"$INSTDIR\${EXE_NAME}$\" --remove-firewall"
    ClearErrors
    ExecWait '"$INSTDIR\${EXE_NAME}" --remove-firewall' $0
    ${If} ${Errors}
      ${Log} "Firewall: the program could not be started; a rule $\"${FIREWALL_RULE}$\" would stay."
    ${ElseIf} $0 == 0
      ${Log} "Firewall: no rule $\"${FIREWALL_RULE}$\" is left."
    ${Else}
      ${Log} "Firewall: the step ended with status $0; a rule $\"${FIREWALL_RULE}$\" may stay."
    ${EndIf}
  ${EndIf}
  Pop $0
FunctionEnd

Section "Uninstall"
  ${Log} "Removal of ${TITLE} started."
  Call un.CloseApplications
  Call un.RemoveFromFirewall
  Delete "$INSTDIR\${EXE_NAME}"
  Delete "$INSTDIR\uninstall.exe"
  Delete "$SMPROGRAMS\${TITLE}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DeleteRegValue HKCU "${RUN_KEY}" "${TITLE}"
  ${Log} "Removed the program, its Start menu entry, its Apps & features entry and start at log-on."

  ${If} ${FileExists} "$INSTDIR\config.json"
  ${OrIf} ${FileExists} "$INSTDIR\data\*.*"
    ${If} $RemoveData == ""
    ${AndIf} $Silent == ""
    ${AndIf} $NoMsgBoxes == ""
      MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
        "是否同时删除设置和数据（config.json、data 文件夹：客户端记录、证书、ACME 账户）？" \
        /SD IDNO IDNO +2
      StrCpy $RemoveData 1
    ${EndIf}
    ${If} $RemoveData != ""
      Delete "$INSTDIR\config.json"
      RMDir /r "$INSTDIR\data"
      ${Log} "Removed the settings and data."
    ${Else}
      ${Log} "Kept the settings and data in $INSTDIR."
    ${EndIf}
  ${EndIf}
  RMDir "$INSTDIR"
  ${Log} "Removal of ${TITLE} finished."
SectionEnd
