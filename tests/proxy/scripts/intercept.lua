-- Test script: marks the state before it fetches the page the browser asked for, with its
-- parameters, and marks the page. A file "fail-intercept" in the working directory makes it fail.
if io.open("fail-intercept") then
  error("intercept.lua failing on purpose", 0)
end
if can_read_state() == "yes" then
  set_state("day", "intercepted", requestpath .. requestquery)
  set_state("fight", "round", "1")
end
local entries = assert(loadstring(parse_table_string(params)))()
local page, url
if request_type == "POST" then
  page, url = submit_page("POST", requestpath, entries)
elseif #entries == 0 then
  page, url = submit_page("GET", requestpath)
else
  page, url = submit_page("GET", requestpath, entries)
end
return "[intercept " .. request_type .. " " .. requestpath .. requestquery .. "]" .. page, url
