# Sourced by the run and test scripts: forces Mesa's software Vulkan driver when
# asked (KESTRUNE_SOFTWARE_GPU=1) and gives the loader a private runtime folder.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="$(mktemp -d /tmp/kestrune-xdg.XXXXXX)"
  chmod 700 "$XDG_RUNTIME_DIR"
fi
if [ "${KESTRUNE_SOFTWARE_GPU:-0}" = "1" ] && [ -f /usr/share/vulkan/icd.d/lvp_icd.x86_64.json ]; then
  export VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json
fi
