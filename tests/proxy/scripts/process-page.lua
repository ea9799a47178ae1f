-- Test script: marks the page it processed and, with a readable state, counts the visits in the
-- ascension stateset. A file "fail-process" in the working directory makes it fail.
if io.open("fail-process") then
  error("process-page.lua failing on purpose", 0)
end
if can_read_state() == "yes" then
  set_state("ascension", "visits", tostring((tonumber(get_state("ascension", "visits")) or 0) + 1))
  set_state("ascension", "processed", requestpath .. requestquery)
end
return "[process " .. path .. query .. " params=" .. params .. "]" .. text
