#pragma once
// Sample output of `nvidia-smi topo -m`, for every test that feeds a node's GPU topology matrix
// to the code (the interconnect checks, the topology snapshot).
#include <string>

namespace corvane::testing_support {

// `nvidia-smi topo -m` of an 8-GPU H100 SXM node: every GPU pair NV18, two NICs (each near one
// socket's GPUs through PIX, PXB or NODE, across the socket SYS), the affinity columns and the
// "GPU NUMA ID" heading, then the legend and the NIC legend.
inline std::string h100_topology() {
  return "\tGPU0\tGPU1\tGPU2\tGPU3\tGPU4\tGPU5\tGPU6\tGPU7\tNIC0\tNIC1\tCPU Affinity\tNUMA Affinity\tGPU NUMA ID\n"
         "GPU0\t X \tNV18\tNV18\tNV18\tNV18\tNV18\tNV18\tNV18\tPIX\tSYS\t0-55,112-167\t0\t\tN/A\n"
         "GPU1\tNV18\t X \tNV18\tNV18\tNV18\tNV18\tNV18\tNV18\tPXB\tSYS\t0-55,112-167\t0\t\tN/A\n"
         "GPU2\tNV18\tNV18\t X \tNV18\tNV18\tNV18\tNV18\tNV18\tNODE\tSYS\t0-55,112-167\t0\t\tN/A\n"
         "GPU3\tNV18\tNV18\tNV18\t X \tNV18\tNV18\tNV18\tNV18\tNODE\tSYS\t0-55,112-167\t0\t\tN/A\n"
         "GPU4\tNV18\tNV18\tNV18\tNV18\t X \tNV18\tNV18\tNV18\tSYS\tPIX\t56-111,168-223\t1\t\tN/A\n"
         "GPU5\tNV18\tNV18\tNV18\tNV18\tNV18\t X \tNV18\tNV18\tSYS\tPXB\t56-111,168-223\t1\t\tN/A\n"
         "GPU6\tNV18\tNV18\tNV18\tNV18\tNV18\tNV18\t X \tNV18\tSYS\tNODE\t56-111,168-223\t1\t\tN/A\n"
         "GPU7\tNV18\tNV18\tNV18\tNV18\tNV18\tNV18\tNV18\t X \tSYS\tNODE\t56-111,168-223\t1\t\tN/A\n"
         "NIC0\tPIX\tPXB\tNODE\tNODE\tSYS\tSYS\tSYS\tSYS\t X \tSYS\n"
         "NIC1\tSYS\tSYS\tSYS\tSYS\tPIX\tPXB\tNODE\tNODE\tSYS\t X \n"
         "\n"
         "Legend:\n"
         "\n"
         "  X    = Self\n"
         "  SYS  = Connection traversing PCIe as well as the SMP interconnect between NUMA nodes (e.g., QPI/UPI)\n"
         "  NODE = Connection traversing PCIe as well as the interconnect between PCIe Host Bridges within a NUMA "
         "node\n"
         "  PHB  = Connection traversing PCIe as well as a PCIe Host Bridge (typically the CPU)\n"
         "  PXB  = Connection traversing multiple PCIe bridges (without traversing the PCIe Host Bridge)\n"
         "  PIX  = Connection traversing at most a single PCIe bridge\n"
         "  NV#  = Connection traversing a bonded set of # NVLinks\n"
         "\n"
         "NIC Legend:\n"
         "\n"
         "  NIC0: mlx5_0\n"
         "  NIC1: mlx5_1\n";
}

}  // namespace corvane::testing_support
