-- A small QV2 dissector for the tests (tshark has none for port 9909): the request header,
-- reply kinds by size, and the status record's key fields. Inconsistent lengths are flagged
-- as malformed expert entries.
local qv2 = Proto("qv2", "Quorvan QV2")
local f = {
  kind = ProtoField.string("qv2.kind", "Kind"),
  packet = ProtoField.uint32("qv2.packet", "Packet number", base.HEX),
  command = ProtoField.uint8("qv2.command", "Command"),
  sub = ProtoField.uint8("qv2.sub", "Sub-code"),
  length = ProtoField.uint16("qv2.length", "Length field"),
  size = ProtoField.uint32("qv2.size", "Record size"),
  role = ProtoField.uint32("qv2.role", "Role"),
  serial = ProtoField.uint32("qv2.serial", "Serial number", base.HEX),
  version = ProtoField.string("qv2.version", "Version text"),
  source = ProtoField.string("qv2.source", "Last time set from"),
  status = ProtoField.uint32("qv2.status", "Status", base.HEX),
  transmit = ProtoField.uint64("qv2.transmit", "Transmit time (FILETIME)"),
}
qv2.fields = { f.kind, f.packet, f.command, f.sub, f.length, f.size, f.role, f.serial, f.version, f.source, f.status, f.transmit }
local malformed = ProtoExpert.new("qv2.malformed", "Malformed QV2 message", expert.group.MALFORMED, expert.severity.ERROR)
qv2.experts = { malformed }

local function text(buf, off, size)
  return buf(off, size):stringz()
end

function qv2.dissector(buf, pinfo, tree)
  local len = buf:len()
  pinfo.cols.protocol = "QV2"
  local t = tree:add(qv2, buf(0, len))
  if pinfo.dst_port == 9909 then
    t:add(f.kind, "request")
    if len < 8 or len > 512 then
      t:add_proto_expert_info(malformed, "request length " .. len)
      return
    end
    t:add_le(f.packet, buf(0, 4))
    t:add(f.command, buf(4, 1))
    t:add(f.sub, buf(5, 1))
    local l = t:add_le(f.length, buf(6, 2))
    local declared = buf(6, 2):le_uint()
    if declared ~= 0 and declared ~= len then l:add_proto_expert_info(malformed, "length field " .. declared) end
    if buf(4, 1):uint() == 219 and len == 64 then
      -- An alert report sent to an audit server.
      t:add(f.kind, "alert-report")
      t:add_le(f.status, buf(12, 4))
      t:add_le(f.serial, buf(16, 4))
      if buf(8, 1):uint() ~= 0x51 then t:add_proto_expert_info(malformed, "report version") end
    end
    if buf(4, 1):uint() == 1 then
      -- A Filetime request of a QV2 time source: 12 bytes, then key id and digest when signed.
      t:add(f.kind, "filetime-request")
      if len ~= 12 and len < 28 then t:add_proto_expert_info(malformed, "filetime request length " .. len) end
    end
    return
  end
  if len >= 16 and buf(4, 1):uint() == 219 and (len == 44 or len == 300) then
    t:add(f.kind, "alert-reply")
    t:add_le(f.packet, buf(0, 4))
    t:add_le(f.status, buf(12, 4))
    if buf(8, 1):uint() ~= 0x51 then t:add_proto_expert_info(malformed, "reply version") end
    return
  end
  if (len == 95 or len == 115) and buf(4, 1):uint() == 1 then
    t:add(f.kind, "filetime-reply")
    t:add_le(f.packet, buf(0, 4))
    t:add_le(f.transmit, buf(8, 8))
    return
  end
  if len == 355 or len == 547 or len == 568 then
    t:add(f.kind, "status")
    t:add_le(f.role, buf(0, 4))
    t:add_le(f.serial, buf(94, 4))
    t:add(f.version, text(buf, 72, 16))
    t:add(f.source, text(buf, 104, 63))
    if len >= 359 then
      local s = t:add_le(f.size, buf(355, 4))
      if buf(355, 4):le_uint() ~= len then s:add_proto_expert_info(malformed, "size field does not match") end
    end
  elseif len == 624 then
    t:add(f.kind, "audit")
    t:add_le(f.serial, buf(0, 4))
    if buf(13, 1):uint() ~= 0x50 then t:add_proto_expert_info(malformed, "audit version") end
  elseif len == 696 then
    t:add(f.kind, "ptp-status")
    if buf(0, 4):le_uint() ~= 696 or buf(4, 4):le_uint() ~= 0x0132B730 then t:add_proto_expert_info(malformed, "ptp block header") end
  elseif len == 3088 then
    t:add(f.kind, "ptp-masters")
    if buf(0, 4):le_uint() ~= 3088 or buf(8, 4):le_uint() > 16 then t:add_proto_expert_info(malformed, "table header") end
  elseif len == 64 then
    t:add(f.kind, "version")
    t:add(f.version, text(buf, 24, 16))
  elseif len == 12 then
    t:add(f.kind, "reload-reply")
    t:add_le(f.packet, buf(0, 4))
    local l = t:add_le(f.length, buf(6, 2))
    if buf(6, 2):le_uint() ~= 12 then l:add_proto_expert_info(malformed, "length field") end
    t:add_le(f.status, buf(8, 4))
  elseif len == 4 then
    t:add(f.kind, "short")
    t:add_le(f.status, buf(0, 4))
  else
    t:add(f.kind, "other")
  end
end

DissectorTable.get("udp.port"):add(9909, qv2)
