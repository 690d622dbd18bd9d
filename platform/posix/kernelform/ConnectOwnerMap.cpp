#include "platform/posix/kernelform/ConnectOwnerMap.h"

#include <fcntl.h>
#include <linux/bpf.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

namespace platform::kernelform {

namespace {

constexpr uint32_t kMapEntries = 16384;

// The four-tuple as the SYN program writes it: what the kernel gives a sock_ops program.
struct FlowKey {
    uint32_t localIp;     // network order
    uint32_t remoteIp;    // network order
    uint32_t localPort;   // host order
    uint32_t remotePort;  // the network-order port in the upper half (little-endian hosts)
};
static_assert(sizeof(FlowKey) == 16);

long Bpf(int command, bpf_attr& attr) {
    return ::syscall(__NR_bpf, command, &attr, sizeof attr);
}

int CreateMap(uint32_t keySize, uint32_t valueSize) {
    bpf_attr attr{};
    attr.map_type = BPF_MAP_TYPE_LRU_HASH;
    attr.key_size = keySize;
    attr.value_size = valueSize;
    attr.max_entries = kMapEntries;
    return static_cast<int>(Bpf(BPF_MAP_CREATE, attr));
}

// A few instructions of the BPF machine, enough for the two programs below.
class Program {
  public:
    void MovReg(uint8_t dst, uint8_t src) { Add(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0); }
    void MovImm(uint8_t dst, int32_t imm) { Add(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, imm); }
    void AddImm(uint8_t dst, int32_t imm) { Add(BPF_ALU64 | BPF_ADD | BPF_K, dst, 0, 0, imm); }
    void ShiftRight(uint8_t dst, int32_t imm) { Add(BPF_ALU64 | BPF_RSH | BPF_K, dst, 0, 0, imm); }
    void Load(uint8_t size, uint8_t dst, uint8_t src, int16_t off) {
        Add(BPF_LDX | size | BPF_MEM, dst, src, off, 0);
    }
    void Store(uint8_t size, uint8_t dst, int16_t off, uint8_t src) {
        Add(BPF_STX | size | BPF_MEM, dst, src, off, 0);
    }
    void LoadMap(uint8_t dst, int mapFd) {
        Add(BPF_LD | BPF_DW | BPF_IMM, dst, BPF_PSEUDO_MAP_FD, 0, mapFd);
        Add(0, 0, 0, 0, 0);
    }
    void Call(int32_t helper) { Add(BPF_JMP | BPF_CALL, 0, 0, 0, helper); }
    // Map helpers on keys and values in the stack frame (offsets from r10). Lookup leaves the
    // value's address, or 0, in r0.
    void UpdateMap(int mapFd, int16_t key, int16_t value) {
        MapCallArguments(mapFd, key);
        StackAddress(BPF_REG_3, value);
        MovImm(BPF_REG_4, BPF_ANY);
        Call(BPF_FUNC_map_update_elem);
    }
    void LookupMap(int mapFd, int16_t key) {
        MapCallArguments(mapFd, key);
        Call(BPF_FUNC_map_lookup_elem);
    }
    void DeleteFromMap(int mapFd, int16_t key) {
        MapCallArguments(mapFd, key);
        Call(BPF_FUNC_map_delete_elem);
    }
    void Exit() { Add(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); }
    // A conditional jump to the program's end (set by End).
    void JumpToEndIf(uint8_t op, uint8_t dst, int32_t imm) {
        toEnd_.push_back(code_.size());
        Add(BPF_JMP | op | BPF_K, dst, 0, 0, imm);
    }
    // The end: return 1 (go on with the connect).
    void End() {
        for (size_t at : toEnd_) {
            code_[at].off = static_cast<int16_t>(code_.size() - at - 1);
        }
        MovImm(BPF_REG_0, 1);
        Exit();
    }
    const std::vector<bpf_insn>& Code() const { return code_; }

  private:
    void StackAddress(uint8_t dst, int16_t offset) {
        MovReg(dst, BPF_REG_10);
        AddImm(dst, offset);
    }
    void MapCallArguments(int mapFd, int16_t key) {
        LoadMap(BPF_REG_1, mapFd);
        StackAddress(BPF_REG_2, key);
    }
    void Add(uint8_t op, uint8_t dst, uint8_t src, int16_t off, int32_t imm) {
        bpf_insn insn{};
        insn.code = op;
        insn.dst_reg = dst & 0xf;
        insn.src_reg = src & 0xf;
        insn.off = off;
        insn.imm = imm;
        code_.push_back(insn);
    }
    std::vector<bpf_insn> code_;
    std::vector<size_t> toEnd_;
};

// At connect, in the connecting process: cookie -> {pid, uid}.
Program ConnectProgram(int cookieMap) {
    Program p;
    p.Call(BPF_FUNC_get_socket_cookie);  // r1 is the context
    p.Store(BPF_DW, BPF_REG_10, -8, BPF_REG_0);
    p.Call(BPF_FUNC_get_current_pid_tgid);
    p.ShiftRight(BPF_REG_0, 32);  // the process (thread group) id
    p.Store(BPF_W, BPF_REG_10, -16, BPF_REG_0);
    p.Call(BPF_FUNC_get_current_uid_gid);
    p.Store(BPF_W, BPF_REG_10, -12, BPF_REG_0);  // the low half: the uid
    p.UpdateMap(cookieMap, -8, -16);
    p.End();
    return p;
}

// When TCP sends the SYN: moves the cookie's owner to the flow's four-tuple.
Program SynProgram(int cookieMap, int flowMap) {
    Program p;
    p.MovReg(BPF_REG_6, BPF_REG_1);
    p.Load(BPF_W, BPF_REG_2, BPF_REG_6, offsetof(bpf_sock_ops, op));
    p.JumpToEndIf(BPF_JNE, BPF_REG_2, BPF_SOCK_OPS_TCP_CONNECT_CB);
    // IPv4 flows only (an IPv6 socket connecting to an IPv4-mapped address has these set too).
    p.Load(BPF_W, BPF_REG_2, BPF_REG_6, offsetof(bpf_sock_ops, remote_ip4));
    p.JumpToEndIf(BPF_JEQ, BPF_REG_2, 0);
    p.MovReg(BPF_REG_1, BPF_REG_6);
    p.Call(BPF_FUNC_get_socket_cookie);
    p.Store(BPF_DW, BPF_REG_10, -8, BPF_REG_0);
    p.LookupMap(cookieMap, -8);
    p.JumpToEndIf(BPF_JEQ, BPF_REG_0, 0);
    p.Load(BPF_DW, BPF_REG_7, BPF_REG_0, 0);
    p.Store(BPF_DW, BPF_REG_10, -32, BPF_REG_7);
    // The key, laid out as FlowKey at fp-24.
    const int16_t keyField[] = {
        offsetof(bpf_sock_ops, local_ip4), offsetof(bpf_sock_ops, remote_ip4),
        offsetof(bpf_sock_ops, local_port), offsetof(bpf_sock_ops, remote_port)};
    for (int i = 0; i < 4; ++i) {
        p.Load(BPF_W, BPF_REG_2, BPF_REG_6, keyField[i]);
        p.Store(BPF_W, BPF_REG_10, static_cast<int16_t>(-24 + 4 * i), BPF_REG_2);
    }
    p.UpdateMap(flowMap, -24, -32);
    p.DeleteFromMap(cookieMap, -8);
    p.End();
    return p;
}

int LoadProgram(const Program& program, bpf_prog_type type, bpf_attach_type attachType) {
    static const char kLicense[] = "Proprietary";
    bpf_attr attr{};
    attr.prog_type = type;
    attr.expected_attach_type = attachType;
    attr.insns = reinterpret_cast<uint64_t>(program.Code().data());
    attr.insn_cnt = static_cast<uint32_t>(program.Code().size());
    attr.license = reinterpret_cast<uint64_t>(kLicense);
    return static_cast<int>(Bpf(BPF_PROG_LOAD, attr));
}

int Link(int program, int cgroup, bpf_attach_type attachType) {
    bpf_attr attr{};
    attr.link_create.prog_fd = static_cast<uint32_t>(program);
    attr.link_create.target_fd = static_cast<uint32_t>(cgroup);
    attr.link_create.attach_type = attachType;
    return static_cast<int>(Bpf(BPF_LINK_CREATE, attr));
}

void CloseFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

ConnectOwnerMap::~ConnectOwnerMap() {
    Detach();
}

bool ConnectOwnerMap::Attach(const std::string& cgroup, std::string& step) {
    Detach();
    const int dir = ::open(cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        step = "open the cgroup";
        return false;
    }
    struct Hook {
        bpf_prog_type type;
        bpf_attach_type attach;
    };
    const Hook hooks[3] = {{BPF_PROG_TYPE_CGROUP_SOCK_ADDR, BPF_CGROUP_INET4_CONNECT},
                           {BPF_PROG_TYPE_CGROUP_SOCK_ADDR, BPF_CGROUP_INET6_CONNECT},
                           {BPF_PROG_TYPE_SOCK_OPS, BPF_CGROUP_SOCK_OPS}};
    bool ok = false;
    cookieMap_ = CreateMap(sizeof(uint64_t), sizeof(uint64_t));
    flowMap_ = cookieMap_ < 0 ? -1 : CreateMap(sizeof(FlowKey), sizeof(uint64_t));
    if (flowMap_ < 0) {
        step = "create the maps";
    } else {
        ok = true;
        for (int i = 0; i < 3 && ok; ++i) {
            const Program program = hooks[i].type == BPF_PROG_TYPE_SOCK_OPS
                                        ? SynProgram(cookieMap_, flowMap_)
                                        : ConnectProgram(cookieMap_);
            programs_[i] = LoadProgram(program, hooks[i].type, hooks[i].attach);
            if (programs_[i] < 0) {
                step = "load a program";
                ok = false;
                break;
            }
            links_[i] = Link(programs_[i], dir, hooks[i].attach);
            if (links_[i] < 0) {
                step = "attach a program to the cgroup";
                ok = false;
            }
        }
    }
    const int error = errno;
    ::close(dir);
    if (!ok) {
        Detach();
        errno = error;
    }
    return ok;
}

void ConnectOwnerMap::Detach() {
    for (int& link : links_) {
        CloseFd(link);
    }
    for (int& program : programs_) {
        CloseFd(program);
    }
    CloseFd(flowMap_);
    CloseFd(cookieMap_);
}

bool ConnectOwnerMap::Take(uint32_t sourceIp, uint16_t sourcePort, uint32_t destIp,
                           uint16_t destPort, ConnectOwner& owner) const {
    if (flowMap_ < 0) {
        return false;
    }
    FlowKey key{};
    key.localIp = sourceIp;
    key.remoteIp = destIp;
    key.localPort = static_cast<uint32_t>((sourcePort >> 8) | ((sourcePort & 0xff) << 8));
    key.remotePort = static_cast<uint32_t>(destPort) << 16;
    uint64_t value = 0;
    bpf_attr attr{};
    attr.map_fd = static_cast<uint32_t>(flowMap_);
    attr.key = reinterpret_cast<uint64_t>(&key);
    attr.value = reinterpret_cast<uint64_t>(&value);
    if (Bpf(BPF_MAP_LOOKUP_AND_DELETE_ELEM, attr) != 0) {
        return false;
    }
    owner.pid = static_cast<uint32_t>(value);
    owner.uid = static_cast<uint32_t>(value >> 32);
    return true;
}

std::string CgroupV2Root() {
    FILE* mounts = std::fopen("/proc/self/mounts", "re");
    if (mounts == nullptr) {
        return {};
    }
    char line[4096];
    std::string root;
    while (std::fgets(line, sizeof line, mounts) != nullptr) {
        char device[256];
        char path[2048];
        char type[64];
        if (std::sscanf(line, "%255s %2047s %63s", device, path, type) == 3 &&
            std::strcmp(type, "cgroup2") == 0) {
            root = path;
            break;
        }
    }
    std::fclose(mounts);
    return root;
}

std::string ProgramsCgroup() {
    const char* override = secure_getenv("KIV_CGROUP");
    return override != nullptr && *override != '\0' ? std::string(override) : CgroupV2Root();
}

}  // namespace platform::kernelform
