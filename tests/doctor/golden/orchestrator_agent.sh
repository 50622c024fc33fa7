#!/usr/bin/env bash
set -euo pipefail

echo 'Corvane bootstrap: orchestrator profile'
echo "SkyPilot-managed cluster. Node IPs are read from SKYPILOT_NODE_IPS at runtime. Recovery uses \`sky exec\` / \`sky launch --retry-until-up\`."
export DEBIAN_FRONTEND=noninteractive
true
if [ "$(id -u)" -eq 0 ]; then
  SUDO=''
elif command -v sudo >/dev/null 2>&1; then
  SUDO='sudo'
else
  echo 'Need root or sudo to install bootstrap dependencies.' >&2
  exit 1
fi
apt_with_retry() {
  local attempts=0
  local max_attempts=18
  until "$@"; do
    attempts=$((attempts + 1))
    if [ "$attempts" -ge "$max_attempts" ]; then
      echo "Command failed after ${max_attempts} attempts: $*" >&2
      return 1
    fi
    echo "Package manager busy or command failed, retrying in 10s (${attempts}/${max_attempts})..." >&2
    sleep 10
  done
}
if command -v apt-get >/dev/null 2>&1; then
  apt_with_retry $SUDO apt-get update
  apt_with_retry $SUDO apt-get install -y python3 python3-venv python3-pip git curl openssh-client pciutils numactl iproute2
fi
if ! command -v nvidia-smi >/dev/null 2>&1; then
  echo 'nvidia-smi is missing. Install the NVIDIA driver or use a provider image with GPUs already attached.' >&2
  exit 1
fi
if ! command -v dcgmi >/dev/null 2>&1; then
  echo 'DCGM CLI not found. Trying package install, including the official NVIDIA CUDA repo if needed.'
  if command -v apt-cache >/dev/null 2>&1 \
    && ! apt-cache show datacenter-gpu-manager-4-cuda13 >/dev/null 2>&1 \
    && ! apt-cache show datacenter-gpu-manager-4-cuda12 >/dev/null 2>&1 \
    && ! apt-cache show datacenter-gpu-manager >/dev/null 2>&1 \
    && ! apt-cache show nvidia-dcgm >/dev/null 2>&1; then
    if command -v wget >/dev/null 2>&1; then
      keyring_dir="$(mktemp -d)" && wget -q -O "$keyring_dir/cuda-keyring.deb" "https://developer.download.nvidia.com/compute/cuda/repos/ubuntu2204/x86_64/cuda-keyring_1.1-1_all.deb" && $SUDO dpkg -i "$keyring_dir/cuda-keyring.deb" && apt_with_retry $SUDO apt-get update || true; [ -z "${keyring_dir:-}" ] || rm -rf "$keyring_dir"
    fi
  fi
  if command -v apt-cache >/dev/null 2>&1 && apt-cache show datacenter-gpu-manager-4-cuda13 >/dev/null 2>&1; then
    apt_with_retry $SUDO apt-get install -y datacenter-gpu-manager-4-cuda13
  elif command -v apt-cache >/dev/null 2>&1 && apt-cache show datacenter-gpu-manager-4-cuda12 >/dev/null 2>&1; then
    apt_with_retry $SUDO apt-get install -y datacenter-gpu-manager-4-cuda12
  elif command -v apt-cache >/dev/null 2>&1 && apt-cache show datacenter-gpu-manager >/dev/null 2>&1; then
    apt_with_retry $SUDO apt-get install -y datacenter-gpu-manager
  elif command -v apt-cache >/dev/null 2>&1 && apt-cache show nvidia-dcgm >/dev/null 2>&1; then
    apt_with_retry $SUDO apt-get install -y nvidia-dcgm
  else
    echo 'Install NVIDIA DCGM from the official NVIDIA repository before running corvane test --full.'
  fi
fi
if command -v dcgmi >/dev/null 2>&1 && command -v nv-hostengine >/dev/null 2>&1; then
  if ! dcgmi discovery -l >/dev/null 2>&1; then
    if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
      $SUDO systemctl start nvidia-dcgm >/dev/null 2>&1 || $SUDO systemctl start nv-hostengine >/dev/null 2>&1 || true
    fi
    if command -v pgrep >/dev/null 2>&1; then
      pgrep -f nv-hostengine >/dev/null 2>&1 || ($SUDO nohup nv-hostengine >/tmp/corvane-nv-hostengine.log 2>&1 &)
    else
      $SUDO nohup nv-hostengine >/tmp/corvane-nv-hostengine.log 2>&1 &
    fi
    sleep 2
  fi
fi
python3 -m venv .venv
source .venv/bin/activate
pip install --upgrade pip
pip install -e .
corvane --config "configs/cluster.yaml" doctor --json || true
echo 'Bootstrap complete. Next: corvane test --quick --all'
echo 'Installing corvane agent...'
if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  printf '[Unit]\nDescription=Corvane agent\nAfter=network-online.target\nWants=network-online.target\n\n[Service]\nType=simple\nExecStart='"$(command -v corvane)"' --config "configs/cluster.yaml" agent --collector "https://collector.example.com:8443/v1/ingest" --node-id "gpu-node-07"\nRestart=on-failure\nRestartSec=5\nUser=root\n\n[Install]\nWantedBy=multi-user.target\n' | $SUDO tee /etc/systemd/system/corvane-agent.service >/dev/null
  $SUDO systemctl daemon-reload
  $SUDO systemctl enable --now corvane-agent.service
  echo 'Corvane agent installed and started via systemd.'
else
  mkdir -p /var/log/corvane
  nohup "$(command -v corvane)" --config "configs/cluster.yaml" agent --collector "https://collector.example.com:8443/v1/ingest" --node-id "gpu-node-07" >/var/log/corvane/agent.log 2>&1 &
  echo 'Corvane agent started via nohup. Log: /var/log/corvane/agent.log'
fi
