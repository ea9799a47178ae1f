-- Test script: marks the page and the state. A file "fail-automate" in the working directory
-- makes it fail.
if io.open("fail-automate") then
  error("automate.lua failing on purpose", 0)
end
if can_read_state() == "yes" then
  set_state("day", "automated", requestpath .. requestquery)
end
return "[automate " .. path .. "]" .. text
