-- Every request names the session given as the script's argument, as a client that
-- keeps its session does: wrk -s session.lua URL -- SESSION_ID
function init(args)
  wrk.headers["Pragma"] = "dssession=" .. args[1]
end
