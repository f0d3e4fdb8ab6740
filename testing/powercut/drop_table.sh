#!/usr/bin/env bash
# Shows that each power-cut test fails once a sync is removed: for each step and each sync it
# needs, runs both kinds with the recorder told to leave that sync out (KYV_SYNC_DROP) and says
# which failed. The first rows run each step with nothing left out: a row means something only
# where its step passes there. Run by hand, as root for the real cut:
#   testing/powercut/drop_table.sh [build dir]
set -uo pipefail
build="${1:-build}"
bin="$build/testing/powercut/kyv_powercut_tests"
[ -x "$bin" ] || { echo "no $bin: build kyv_powercut_tests first" >&2; exit 2; }

# step | what is left out | patterns (F: a file's data, D: a folder, S: a whole file system)
rows=(
  "CompanyOpenFile|plaintext data|F:*/out/KYV/.*|S:*/out/KYV*"
  "CompanyOpenFile|output folder|D:*/out/KYV"
  "CompanyOpenFile|new output folder in its parent|D:*/out"
  "CompanyOpenFile|work folder (records)|D:*/work"
  "CompanyOpenFolder|the tree (its files and folders, or its file system)|F:*/out/KYV/.*/*|D:*/out/KYV/.*|S:*/out/KYV*"
  "CompanyOpenFolder|output folder|D:*/out/KYV"
  "CompanySealFile|sealed data|F:*/out/KYV/.*|S:*/out/KYV*"
  "CompanySealFile|output folder|D:*/out/KYV"
  "CompanySealFolder|sealed data|F:*/out/KYV/.*|S:*/out/KYV*"
  "CompanySealFolder|output folder|D:*/out/KYV"
  "PersonalOpenFile|plaintext data|F:*/out/KYV/.*|S:*/out/KYV*"
  "PersonalOpenFile|output folder|D:*/out/KYV"
  "PersonalOpenFolder|the tree (its files and folders, or its file system)|F:*/out/KYV/.*/*|D:*/out/KYV/.*|S:*/out/KYV*"
  "PersonalOpenFolder|output folder|D:*/out/KYV"
  "PersonalSend|sealed data|F:*/out/KYV/.*|S:*/out/KYV*"
  "PersonalSend|output folder|D:*/out/KYV"
  "PersonalSend|names file data|F:*/config/alice/.*"
  "Preferences|preferences data|F:*/config/fresh/.*"
  "Preferences|profile folder|D:*/config/fresh"
  "Preferences|new profile folder in its parent|D:*/config"
  "Names|names data|F:*/config/bob/.*"
  "Names|profile folder|D:*/config/bob"
  "Backup|backup data|F:*/out/KYV/.*|S:*/out/KYV*"
  "Backup|output folder|D:*/out/KYV"
  "KeyExport|key data|F:*/out/KYV/.*|S:*/out/KYV*"
  "KeyExport|output folder|D:*/out/KYV"
  "KeyExport|preferences (pending key)|F:*/config/org-b/.*"
)

# "fails" when the run failed for the step, "passes" when it passed, "skipped" when it could not run.
verdict() {
  local out="$1" step="$2"
  if grep -q "SKIPPED \]" <<<"$out" && ! grep -q "FAILED  \]" <<<"$out"; then echo skipped; return; fi
  if grep -q "FAILED  \]" <<<"$out"; then echo fails; else echo passes; fi
}

echo "| step | sync left out | KYV_SYNC_DROP | sync order | real cut (one XFS / ext4+XFS) |"
echo "|---|---|---|---|---|"
for row in "" "${rows[@]}"; do
  if [ -z "$row" ]; then
    for step in CompanyOpenFile CompanyOpenFolder CompanySealFile CompanySealFolder PersonalOpenFile \
                PersonalOpenFolder PersonalSend Preferences Names Backup KeyExport; do
      order=$(KYV_SYNC_DROP= "$bin" --gtest_filter="Steps/SyncOrder.*/$step" 2>&1)
      cut1=$(KYV_SYNC_DROP= KYV_POWERCUT_STEPS=$step "$bin" --gtest_filter="Layouts/PowerCut.*/OneXfs" 2>&1)
      cut2=$(KYV_SYNC_DROP= KYV_POWERCUT_STEPS=$step "$bin" --gtest_filter="Layouts/PowerCut.*/ConfigExt4OutputXfs" 2>&1)
      echo "| $step | (none) | | $(verdict "$order" $step) | $(verdict "$cut1" $step) / $(verdict "$cut2" $step) |"
    done
    continue
  fi
  IFS='|' read -r step what patterns <<<"$row"
  order=$(KYV_SYNC_DROP="$patterns" "$bin" --gtest_filter="Steps/SyncOrder.*/$step" 2>&1)
  cut1=$(KYV_SYNC_DROP="$patterns" KYV_POWERCUT_STEPS=$step "$bin" --gtest_filter="Layouts/PowerCut.*/OneXfs" 2>&1)
  cut2=$(KYV_SYNC_DROP="$patterns" KYV_POWERCUT_STEPS=$step "$bin" --gtest_filter="Layouts/PowerCut.*/ConfigExt4OutputXfs" 2>&1)
  echo "| $step | $what | \`$patterns\` | $(verdict "$order" $step) | $(verdict "$cut1" $step) / $(verdict "$cut2" $step) |"
done
