; The Windows installer: orvik-viewer-cli, orvik-relay and orvik-host under Program Files\Orvik Viewer,
; the host agent's service when the "host" component is chosen (silent: /HOST=1; its gateway
; /GATEWAY=ADDR:PORT, or its options in a file /HOSTCONFIG=PATH as `orvik-host --config` reads it),
; a Start-menu entry for the viewer. The uninstaller removes exactly that; the
; service's own state folder (%ProgramData%\Orvik Host: its key, credentials and log) stays, as data
; the service made, so a reinstall keeps the host's identity and the viewers' credentials.
; makensis -DVERSION=x.y.z -DSTAGE=folder-with-the-exes -DOUTFILE=setup.exe orvik-setup.nsi

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "Sections.nsh"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\OrvikViewer"
!define DEFAULT_GATEWAY "127.0.0.1:80"

Name "Orvik Viewer ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Orvik Viewer"
ShowInstDetails show
ShowUninstDetails show

Var Gateway
Var HostOptions

Page components
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Viewer and relay" SecViewer
  SectionIn RO
  SetOutPath "$INSTDIR"
  File "${STAGE}\orvik-viewer-cli.exe"
  File "${STAGE}\orvik-relay.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Orvik Viewer"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Orvik"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section /o "Host agent service" SecHost
  SetOutPath "$INSTDIR"
  File "${STAGE}\orvik-host.exe"
  ; Remembered first, so the uninstaller removes the service even when this start fails.
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "HostService" 1
  DetailPrint "Installing the OrvikHost service ($HostOptions)"
  ExecWait '"$INSTDIR\orvik-host.exe" service install $HostOptions' $0
  ${If} $0 != 0
    DetailPrint "orvik-host service install failed with exit code $0"
    SetErrorLevel 3
    ${IfNot} ${Silent}
      MessageBox MB_ICONEXCLAMATION "The OrvikHost service could not be installed (exit code $0)."
    ${EndIf}
  ${EndIf}
SectionEnd

Section "Start-menu entry" SecStartMenu
  SetShellVarContext all
  CreateDirectory "$SMPROGRAMS\Orvik Viewer"
  CreateShortcut "$SMPROGRAMS\Orvik Viewer\Orvik Viewer CLI.lnk" "$SYSDIR\cmd.exe" \
    '/k "$INSTDIR\orvik-viewer-cli.exe" --help' "$INSTDIR\orvik-viewer-cli.exe"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "StartMenu" 1
SectionEnd

Function .onInit
  StrCpy $Gateway ""
  StrCpy $HostOptions ""
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/GATEWAY=" $R1
  ${IfNot} ${Errors}
    StrCpy $Gateway $R1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/HOSTCONFIG=" $R1
  ${IfNot} ${Errors}
    StrCpy $HostOptions '--config "$R1"'
  ${EndIf}
  ; The gateway given, or the default one when no file names it.
  ${If} $Gateway == ""
  ${AndIf} $HostOptions == ""
    StrCpy $Gateway "${DEFAULT_GATEWAY}"
  ${EndIf}
  ${If} $Gateway != ""
    StrCpy $HostOptions '$HostOptions --gateway "$Gateway"'
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/HOST=" $R1
  ${IfNot} ${Errors}
  ${AndIf} $R1 == "1"
    !insertmacro SelectSection ${SecHost}
  ${EndIf}
FunctionEnd

Section "Uninstall"
  ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "HostService"
  ${If} $0 == 1
  ${AndIf} ${FileExists} "$INSTDIR\orvik-host.exe"
    DetailPrint "Stopping and removing the OrvikHost service"
    ExecWait '"$INSTDIR\orvik-host.exe" service uninstall' $1
    ${If} $1 != 0
      DetailPrint "orvik-host service uninstall failed with exit code $1"
      SetErrorLevel 3
    ${EndIf}
  ${EndIf}
  ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "StartMenu"
  ${If} $0 == 1
    SetShellVarContext all
    Delete "$SMPROGRAMS\Orvik Viewer\Orvik Viewer CLI.lnk"
    RMDir "$SMPROGRAMS\Orvik Viewer"
  ${EndIf}
  Delete "$INSTDIR\orvik-viewer-cli.exe"
  Delete "$INSTDIR\orvik-relay.exe"
  Delete "$INSTDIR\orvik-host.exe"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: files someone else put there stay.
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
