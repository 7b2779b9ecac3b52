-- Wireshark dissector for rcpd capture files (rcpd -p FILE).
--
-- The capture is classic pcap with link type 147 (the first user DLT,
-- Wireshark's "USER0" encapsulation). Each record starts with rcpd's own
-- 38-byte pseudo-header, little-endian:
--
--   offset size field
--   +----+----+--------------------------------------------+
--   |  0 |  4 | sequence: host trace line counter          |
--   |  4 |  1 | interface: 1 SPI, 2 UART, 3 TCP (a UART    |
--   |    |    | bridged to TCP)                            |
--   |  5 |  1 | direction: 1 SPI to radio, 2 SPI from      |
--   |    |    | radio, 3 read from a device, 4 written to  |
--   |  6 | 32 | device path or URL, zero-padded (zero for  |
--   |    |    | SPI); a URL cut to fit keeps its ":PORT"   |
--   +----+----+--------------------------------------------+
--   | 38 |  n | data                                       |
--   +----+----+--------------------------------------------+
--
-- Directions 3 and 4 carry the bytes of a descriptor (a pseudo-terminal,
-- the radio's UART or its TCP connection) as they passed:
-- HDLC-lite frames (0x7E, the payload with 0x11 0x13 0x7D 0x7E 0xF8 sent as
-- 0x7D and the value XOR 0x20, the FCS-16 low byte first, 0x7E). A read may
-- end inside a frame, so bytes before the first flag or after the last one
-- are shown as a partial frame. Directions 1 and 2 carry one SPI block: a
-- 5-byte header (flag: bit 7 reset, bits 1-0 pattern 10; accept length;
-- data length), then one raw Spinel frame. The radio's reply may start
-- late, after 0xFF bytes.
--
-- Every Spinel frame shows its header byte (flag bits 7-6, NLI bits 5-4,
-- TID bits 3-0), the command by name and the property as a packed integer;
-- a LAST_STATUS (PROP_VAL_IS of property 0) also shows its status by name.
-- Keep-alives on NLI 3 carry no command, only the property (0x3C01);
-- other NLI 3 frames (a multi-PAN radio's broadcast interface) are
-- decoded like any frame.
--
-- Use: tshark -X lua_script:rcpd.lua -r capture.pcap
--      tshark -X lua_script:rcpd.lua -r capture.pcap -Y "rcpd.nli == 2"
-- or copy the file to ~/.local/lib/wireshark/plugins/.

local rcpd = Proto("rcpd", "rcpd multiplexer capture")

local PSEUDO_HDR_SIZE = 38
local NAME_SIZE = 32
local SPI_HDR_SIZE = 5
local HDLC_FLAG = 0x7E
local HDLC_ESC = 0x7D
local HDLC_ESC_XOR = 0x20
local NLI_KEEPALIVE = 3
local PROP_KEEPALIVE = 0x3C01
local CMD_PROP_VAL_IS = 6
local PROP_LAST_STATUS = 0

local DIR_SPI_TX = 1
local DIR_SPI_RX = 2
local DIR_READ = 3
local DIR_WRITE = 4

local interfaces = { [1] = "SPI", [2] = "UART", [3] = "TCP" }
local directions = {
  [DIR_SPI_TX] = "SPI frame to the radio",
  [DIR_SPI_RX] = "SPI frame from the radio",
  [DIR_READ] = "read from a device",
  [DIR_WRITE] = "written to a device",
}
local direction_tags = { [DIR_SPI_TX] = "SPI TX", [DIR_SPI_RX] = "SPI RX",
                         [DIR_READ] = "read", [DIR_WRITE] = "write" }
local commands = {
  [0] = "NOOP", [1] = "RESET", [2] = "PROP_VAL_GET", [3] = "PROP_VAL_SET",
  [4] = "PROP_VAL_INSERT", [5] = "PROP_VAL_REMOVE", [6] = "PROP_VAL_IS",
  [7] = "PROP_VAL_INSERTED", [8] = "PROP_VAL_REMOVED", [9] = "NET_SAVE",
  [10] = "NET_CLEAR", [11] = "NET_RECALL", [12] = "HBO_OFFLOAD",
  [13] = "HBO_RECLAIM", [14] = "HBO_DROP", [15] = "HBO_OFFLOADED",
  [16] = "HBO_RECLAIMED", [17] = "HBO_DROPPED", [18] = "PEEK",
  [19] = "PEEK_RET", [20] = "POKE", [21] = "PROP_VALUE_MULTI_GET",
  [22] = "PROP_VALUE_MULTI_SET", [23] = "PROP_VALUE_MULTI_ARE",
}

local statuses = {
  [0] = "OK", [1] = "FAILURE", [2] = "UNIMPLEMENTED", [3] = "INVALID_ARGUMENT",
  [4] = "INVALID_STATE", [5] = "INVALID_COMMAND", [6] = "INVALID_INTERFACE",
  [7] = "INTERNAL_ERROR", [8] = "SECURITY_ERROR", [9] = "PARSE_ERROR",
  [10] = "IN_PROGRESS", [11] = "NOMEM", [12] = "BUSY", [13] = "PROP_NOT_FOUND",
  [14] = "DROPPED", [15] = "EMPTY", [16] = "CMD_TOO_BIG", [17] = "NO_ACK",
  [18] = "CCA_FAILURE", [19] = "ALREADY", [20] = "ITEM_NOT_FOUND",
  [21] = "INVALID_COMMAND_FOR_PROP",
  [0x70] = "RESET_POWER_ON", [0x71] = "RESET_EXTERNAL", [0x72] = "RESET_SOFTWARE",
  [0x73] = "RESET_FAULT", [0x74] = "RESET_CRASH", [0x75] = "RESET_ASSERT",
  [0x76] = "RESET_OTHER", [0x77] = "RESET_UNKNOWN", [0x78] = "RESET_WATCHDOG",
}

local function status_name(status)
  if statuses[status] then return statuses[status] end
  if status >= 0x70 and status <= 0x7F then return string.format("RESET_%02X", status) end
  return string.format("Unknown status %u", status)
end

local f = rcpd.fields
f.seq = ProtoField.uint32("rcpd.seq", "Sequence", base.DEC)
f.iface = ProtoField.uint8("rcpd.iface", "Interface", base.DEC, interfaces)
f.direction = ProtoField.uint8("rcpd.direction", "Direction", base.DEC, directions)
f.name = ProtoField.stringz("rcpd.name", "Device")
f.spi_flag = ProtoField.uint8("rcpd.spi.flag", "SPI flag", base.HEX)
f.spi_reset = ProtoField.bool("rcpd.spi.reset", "Reset", 8, nil, 0x80)
f.spi_pattern = ProtoField.uint8("rcpd.spi.pattern", "Pattern", base.HEX, nil, 0x03)
f.spi_accept = ProtoField.uint16("rcpd.spi.accept", "Accept length", base.DEC)
f.spi_data_len = ProtoField.uint16("rcpd.spi.data_len", "Data length", base.DEC)
f.spi_skipped = ProtoField.bytes("rcpd.spi.skipped", "Late start (0xFF before the header)")
f.spi_padding = ProtoField.bytes("rcpd.spi.padding", "Padding")
f.hdlc = ProtoField.bytes("rcpd.hdlc", "HDLC-lite frame")
f.hdlc_escapes = ProtoField.uint16("rcpd.hdlc.escapes", "Escaped bytes", base.DEC)
f.fcs = ProtoField.uint16("rcpd.fcs", "FCS", base.HEX)
f.fcs_calc = ProtoField.uint16("rcpd.fcs.calc", "FCS computed", base.HEX)
f.fcs_status = ProtoField.string("rcpd.fcs.status", "FCS status")
f.partial = ProtoField.bytes("rcpd.partial", "Partial frame")
f.header = ProtoField.uint8("rcpd.header", "Spinel header", base.HEX)
f.flag = ProtoField.uint8("rcpd.flag", "Flag", base.DEC, nil, 0xC0)
f.nli = ProtoField.uint8("rcpd.nli", "NLI", base.DEC, nil, 0x30)
f.tid = ProtoField.uint8("rcpd.tid", "TID", base.DEC, nil, 0x0F)
f.cmd = ProtoField.uint8("rcpd.cmd", "Command", base.DEC, commands)
f.prop = ProtoField.uint32("rcpd.prop", "Property", base.HEX)
f.value = ProtoField.bytes("rcpd.value", "Value")
f.status = ProtoField.uint32("rcpd.status", "Last status", base.DEC)
f.status_name = ProtoField.string("rcpd.status.name", "Last status name")

local ex_bad_fcs = ProtoExpert.new("rcpd.fcs.bad", "Bad FCS", expert.group.CHECKSUM,
                                   expert.severity.ERROR)
local ex_short = ProtoExpert.new("rcpd.hdlc.short", "HDLC-lite frame too short",
                                 expert.group.MALFORMED, expert.severity.ERROR)
local ex_bad_escape = ProtoExpert.new("rcpd.hdlc.bad_escape", "Escape byte before a flag",
                                      expert.group.MALFORMED, expert.severity.ERROR)
local ex_partial = ProtoExpert.new("rcpd.partial.note", "Frame continues in another record",
                                   expert.group.SEQUENCE, expert.severity.NOTE)
local ex_bad_prop = ProtoExpert.new("rcpd.prop.malformed", "Malformed packed integer",
                                    expert.group.MALFORMED, expert.severity.ERROR)
local ex_spi_pattern = ProtoExpert.new("rcpd.spi.bad_pattern", "SPI flag pattern is not 10",
                                       expert.group.MALFORMED, expert.severity.WARN)
local ex_spi_none = ProtoExpert.new("rcpd.spi.no_frame", "No SPI frame on the line",
                                    expert.group.SEQUENCE, expert.severity.NOTE)
local ex_spi_short = ProtoExpert.new("rcpd.spi.truncated", "SPI payload cut short",
                                     expert.group.MALFORMED, expert.severity.WARN)
rcpd.experts = { ex_bad_fcs, ex_short, ex_bad_escape, ex_partial, ex_bad_prop,
                 ex_spi_pattern, ex_spi_none, ex_spi_short }

-- ---- FCS-16 (RFC 1662, reflected polynomial 0x8408) ----

-- Bit operations of Lua 5.2 (bit32), of LuaJIT/5.1 (bit), or the native
-- operators of Lua 5.3 and later (compiled at run time so that older
-- parsers never see them).
local bxor, band, rshift
if bit32 then
  bxor, band, rshift = bit32.bxor, bit32.band, bit32.rshift
elseif bit then
  bxor, band, rshift = bit.bxor, bit.band, bit.rshift
else
  bxor = load("return function(a, b) return a ~ b end")()
  band = load("return function(a, b) return a & b end")()
  rshift = load("return function(a, n) return a >> n end")()
end

local fcs_table = {}
for i = 0, 255 do
  local v = i
  for _ = 1, 8 do
    if band(v, 1) ~= 0 then v = bxor(rshift(v, 1), 0x8408) else v = rshift(v, 1) end
  end
  fcs_table[i] = v
end

-- FCS of bytes[1..n], complemented, as sent.
local function fcs16(bytes, n)
  local fcs = 0xFFFF
  for i = 1, n do
    fcs = bxor(rshift(fcs, 8), fcs_table[band(bxor(fcs, bytes[i]), 0xFF)])
  end
  return bxor(fcs, 0xFFFF)
end

-- ---- Spinel ----

-- Spinel packed unsigned integer at offset: 7 bits per byte, least
-- significant group first, bit 7 set on every byte but the last. Returns
-- the value and its length, or nil and the bytes examined when it does not
-- end within 4 bytes or within the frame.
local function packed_uint(tvb, offset)
  local value, scale = 0, 1
  for i = 0, 3 do
    if offset + i >= tvb:len() then return nil, i end
    local b = tvb(offset + i, 1):uint()
    value = value + (b % 128) * scale
    if b < 128 then return value, i + 1 end
    scale = scale * 128
  end
  return nil, 4
end

-- A keep-alive on NLI 3 has no command: the header, then the packed
-- property (0x3C01) and whatever the radio echoes after it.
local function dissect_keepalive(tvb, st, summary)
  summary = summary .. " KeepAlive"
  if tvb:len() < 2 then return summary end
  local prop, plen = packed_uint(tvb, 1)
  if prop == nil then
    st:add_proto_expert_info(ex_bad_prop)
    return summary .. " (bad property)"
  end
  st:add(f.prop, tvb(1, plen), prop)
  summary = summary .. string.format(" 0x%x", prop)
  if 1 + plen < tvb:len() then st:add(f.value, tvb(1 + plen)) end
  st:append_text(": " .. summary)
  return summary
end

-- LAST_STATUS: the status as a packed integer at offset, shown with its
-- name. Returns the summary with both.
local function dissect_last_status(tvb, st, summary, offset)
  summary = summary .. " LAST_STATUS"
  if offset >= tvb:len() then return summary end
  local status, slen = packed_uint(tvb, offset)
  if status == nil then
    st:add_proto_expert_info(ex_bad_prop)
    st:add(f.value, tvb(offset))
    return summary .. " (bad status)"
  end
  local name = status_name(status)
  st:add(f.status, tvb(offset, slen), status)
  st:add(f.status_name, tvb(offset, slen), name):set_generated()
  if offset + slen < tvb:len() then st:add(f.value, tvb(offset + slen)) end
  return summary .. " " .. name
end

-- Adds the Spinel frame in tvb to tree; returns a one-line summary.
local function dissect_spinel(tvb, tree)
  local len = tvb:len()
  local st = tree:add(rcpd, tvb(), "Spinel frame, " .. len .. " bytes")
  if len < 1 then return "empty Spinel frame" end
  local hdr = tvb(0, 1)
  local h = hdr:uint()
  local ht = st:add(f.header, hdr)
  ht:add(f.flag, hdr)
  ht:add(f.nli, hdr)
  ht:add(f.tid, hdr)
  local nli, tid = math.floor(h / 16) % 4, h % 16
  local summary = string.format("NLI %d TID %d", nli, tid)
  if nli == NLI_KEEPALIVE and packed_uint(tvb, 1) == PROP_KEEPALIVE then
    return dissect_keepalive(tvb, st, summary)
  end
  if len < 2 then return summary end
  local cmd = tvb(1, 1):uint()
  st:add(f.cmd, tvb(1, 1))
  summary = summary .. " " .. (commands[cmd] or string.format("Unknown %02X", cmd))
  if len < 3 then return summary end
  local prop, plen = packed_uint(tvb, 2)
  if prop == nil then
    st:add_proto_expert_info(ex_bad_prop)
    st:add(f.value, tvb(2))
    return summary .. " (bad property)"
  end
  st:add(f.prop, tvb(2, plen), prop)
  if cmd == CMD_PROP_VAL_IS and prop == PROP_LAST_STATUS then
    summary = dissect_last_status(tvb, st, summary, 2 + plen)
  else
    summary = summary .. string.format(" 0x%x", prop)
    if 2 + plen < len then st:add(f.value, tvb(2 + plen)) end
  end
  st:append_text(": " .. summary)
  return summary
end

-- ---- HDLC-lite ----

-- One frame: the bytes from its opening flag at first to its closing flag
-- at last (both offsets in tvb). Returns a one-line summary.
local function dissect_hdlc_frame(tvb, tree, first, last)
  local range = tvb(first, last - first + 1)
  local ft = tree:add(f.hdlc, range)
  local bytes, n, escapes, escaped = {}, 0, 0, false
  for i = first + 1, last - 1 do
    local b = tvb(i, 1):uint()
    if escaped then
      n = n + 1
      bytes[n] = bxor(b, HDLC_ESC_XOR)
      escaped = false
    elseif b == HDLC_ESC then
      escaped = true
      escapes = escapes + 1
    else
      n = n + 1
      bytes[n] = b
    end
  end
  ft:add(f.hdlc_escapes, range, escapes)
  if escaped then ft:add_proto_expert_info(ex_bad_escape) end
  if n < 3 then
    ft:add_proto_expert_info(ex_short)
    ft:set_text(string.format("HDLC-lite frame, too short (%d bytes)", n))
    return "short frame"
  end
  local ba = ByteArray.new()
  ba:set_size(n)
  for i = 1, n do ba:set_index(i - 1, bytes[i]) end
  local frame = ba:tvb("Spinel frame")
  local sent = frame(n - 2, 2):le_uint()
  local calc = fcs16(bytes, n - 2)
  local good = sent == calc
  ft:set_text(string.format("HDLC-lite frame, %d payload bytes, FCS %s", n - 2,
                            good and "good" or "bad"))
  local summary = dissect_spinel(frame(0, n - 2), ft)
  local fcs_item = ft:add_le(f.fcs, frame(n - 2, 2))
  fcs_item:append_text(good and " [good]" or " [bad]")
  ft:add(f.fcs_calc, frame(n - 2, 2), calc):set_generated()
  ft:add(f.fcs_status, frame(n - 2, 2), good and "good" or "bad"):set_generated()
  if not good then
    fcs_item:add_proto_expert_info(ex_bad_fcs)
    summary = summary .. " [bad FCS]"
  end
  return summary
end

local function add_partial(tvb, tree, first, last)
  local item = tree:add(f.partial, tvb(first, last - first + 1))
  item:add_proto_expert_info(ex_partial)
end

-- Every frame of a descriptor record. Returns the summaries.
local function dissect_hdlc(tvb, tree)
  local summaries = {}
  local len = tvb:len()
  local open = nil  -- offset of the flag that opened the current frame
  local start = 0   -- first byte not yet shown
  for i = 0, len - 1 do
    if tvb(i, 1):uint() == HDLC_FLAG then
      if open ~= nil and i > open + 1 then
        summaries[#summaries + 1] = dissect_hdlc_frame(tvb, tree, open, i)
      elseif open == nil and i > 0 then
        add_partial(tvb, tree, 0, i)
        summaries[#summaries + 1] = "end of a frame"
      end
      open = i
      start = i + 1
    end
  end
  if start < len then
    add_partial(tvb, tree, open or 0, len - 1)
    summaries[#summaries + 1] = open and "start of a frame" or "part of a frame"
  end
  return summaries
end

-- ---- SPI ----

-- One SPI block; the reply from the radio may start after 0xFF bytes.
local function dissect_spi(tvb, tree, direction)
  local len = tvb:len()
  local at = 0
  if direction == DIR_SPI_RX then
    while at < len and tvb(at, 1):uint() == 0xFF do at = at + 1 end
    if at > 0 and at < len then tree:add(f.spi_skipped, tvb(0, at)) end
  end
  if len - at < SPI_HDR_SIZE or tvb(at, 1):uint() == 0x00 then
    tree:add_proto_expert_info(ex_spi_none)
    return { "no SPI frame" }
  end
  local flag = tvb(at, 1):uint()
  local accept = tvb(at + 1, 2):le_uint()
  local data_len = tvb(at + 3, 2):le_uint()
  local st = tree:add(rcpd, tvb(at, SPI_HDR_SIZE), "SPI header")
  local fi = st:add(f.spi_flag, tvb(at, 1))
  fi:add(f.spi_reset, tvb(at, 1))
  fi:add(f.spi_pattern, tvb(at, 1))
  if flag % 4 ~= 2 then fi:add_proto_expert_info(ex_spi_pattern) end
  st:add_le(f.spi_accept, tvb(at + 1, 2))
  st:add_le(f.spi_data_len, tvb(at + 3, 2))
  local reset = flag >= 0x80
  st:append_text(string.format(": %sACCEPT %d DATA %d", reset and "RESET " or "", accept,
                               data_len))
  local summary = string.format("SPI %sACCEPT %d DATA %d", reset and "RESET " or "", accept,
                                data_len)
  local body = at + SPI_HDR_SIZE
  local room = len - body
  if data_len > room then
    st:add_proto_expert_info(ex_spi_short)
    data_len = room
  end
  if data_len > 0 then summary = summary .. ", " .. dissect_spinel(tvb(body, data_len), tree) end
  if body + data_len < len then tree:add(f.spi_padding, tvb(body + data_len)) end
  return { summary }
end

-- ---- Records ----

function rcpd.dissector(tvb, pinfo, tree)
  local len = tvb:len()
  if len < PSEUDO_HDR_SIZE then return 0 end
  pinfo.cols.protocol = "RCPD"
  local root = tree:add(rcpd, tvb())
  root:add_le(f.seq, tvb(0, 4))
  root:add(f.iface, tvb(4, 1))
  root:add(f.direction, tvb(5, 1))
  root:add(f.name, tvb(6, NAME_SIZE))
  local direction = tvb(5, 1):uint()
  local name = tvb(6, NAME_SIZE):stringz()
  local tag = direction_tags[direction] or ("direction " .. direction)
  local where = name ~= "" and (tag .. " " .. name) or tag
  root:append_text(", " .. where)
  local summaries = {}
  if len > PSEUDO_HDR_SIZE then
    local data = tvb(PSEUDO_HDR_SIZE):tvb()
    if direction == DIR_SPI_TX or direction == DIR_SPI_RX then
      summaries = dissect_spi(data, root, direction)
    else
      summaries = dissect_hdlc(data, root)
    end
  end
  pinfo.cols.info = string.format("%s: %s", where, table.concat(summaries, "; "))
  return len
end

local encaps = wtap_encaps or wtap
DissectorTable.get("wtap_encap"):add(encaps.USER0, rcpd)
