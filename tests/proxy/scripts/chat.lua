-- Test script: marks the new chat messages with the character and the parameters. A file
-- "fail-chat" in the working directory makes it fail.
if io.open("fail-chat") then
  error("chat.lua failing on purpose", 0)
end
return "[chat " .. requestpath .. " " .. get_character_name() .. " params=" .. params .. "]" .. text
