-- Test script: marks the page with what it was given and the visits counted so far, and ends
-- the fight state. A file "fail-printer" in the working directory makes it fail.
if io.open("fail-printer") then
  error("printer.lua failing on purpose", 0)
end
local visits = "-"
if can_read_state() == "yes" then
  visits = get_state("ascension", "visits")
  reset_fight_state()
end
return "[printer " .. path .. query .. " state=" .. can_read_state() .. " visits=" .. visits .. "]" .. text
