; The player's installer: Patcher Client for the current user, without administrator rights, into
; a folder the player picks (the game folder when the build names one), with a Start-menu entry
; and an uninstaller that removes the patcher's own files and nothing else. /S installs and
; uninstalls silently; /D=<folder>, last on the command line, chooses the folder.
;
; scripts/build-windows runs makensis with:
;   VERSION       the project's version (1.2.3); VERSION_QUAD the same with a fourth part
;   STAGE         the packed folder, every file the package installs
;   FILES         its install list (File lines); UNFILES its uninstall list (Delete and RMDir lines)
;   OUTFILE       the installer to write
;   GAME_FOLDER   optional: the game's usual folder, the default destination
;   SIGN          optional: a command that signs the uninstaller in place ("%1" is its name)

; A 64-bit installer for a 64-bit program (and Wine without its 32-bit half runs it).
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!define PRODUCT "Patcher Client"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\PatcherClient"
!define SETTINGS_KEY "Software\PatcherClient"
!define UNINSTALLER "PatcherClient-uninstall.exe"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
!ifdef GAME_FOLDER
InstallDir "${GAME_FOLDER}"
!else
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
!endif
; An earlier installation's folder is the default: an update lands where the patcher already is.
InstallDirRegKey HKCU "${SETTINGS_KEY}" "InstallDir"
!ifdef SIGN
!uninstfinalize '${SIGN}'
!endif

VIProductVersion "${VERSION_QUAD}"
VIFileVersion "${VERSION_QUAD}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"

DirText "Choose the folder to install ${PRODUCT} in. Installed into the game's folder, the patcher starts in it and updates it."
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section
  SetShellVarContext current
  !include "${FILES}"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  ; Started from the menu, the patcher's working folder (the folder field's first value) is its own.
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\PatcherClient.exe" "" "$INSTDIR\PatcherClient.exe" 0
  WriteRegStr HKCU "${SETTINGS_KEY}" "InstallDir" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\PatcherClient.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Only the files the package installed, by name; a folder goes only when that leaves it empty,
; so the game's files and folders stay whatever the patcher shares them with.
Section "Uninstall"
  SetShellVarContext current
  !include "${UNFILES}"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DeleteRegKey HKCU "${SETTINGS_KEY}"
SectionEnd
