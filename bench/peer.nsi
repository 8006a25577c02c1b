; The peer: an NSIS installer that does the stub's job silently. It extracts
; the archive and the setup program into a fresh temp directory, runs setup
; with the archive's path, waits, cleans up and exits with setup's code.
; Built by makensis with -DOUTFILE=, -DARCHIVE=, -DSETUP= and -DCRC=on|off.
Target amd64-unicode
SetCompress off
CRCCheck ${CRC}
SilentInstall silent
RequestExecutionLevel user
Name "bench peer"
OutFile "${OUTFILE}"

Section
  InitPluginsDir
  SetOutPath "$PLUGINSDIR"
  File "/oname=TARVEL.PACKED.7Z" "${ARCHIVE}"
  File "/oname=setup.exe" "${SETUP}"
  ExecWait '"$PLUGINSDIR\setup.exe" --install-archive="$PLUGINSDIR\TARVEL.PACKED.7Z"' $0
  Delete "$PLUGINSDIR\TARVEL.PACKED.7Z"
  Delete "$PLUGINSDIR\setup.exe"
  SetOutPath "$TEMP"
  RMDir "$PLUGINSDIR"
  SetErrorLevel $0
SectionEnd
