-- Fetches the page the browser asked for, with the parameters it sent, and passes it on
-- unchanged. The parameters travel as a table of {key = ..., value = ...} entries.
local entries = assert(loadstring(parse_table_string(params)))()
if request_type == "POST" then
  return submit_page("POST", requestpath, entries)
end
if #entries == 0 then
  entries = nil
end
return submit_page("GET", requestpath, entries)
