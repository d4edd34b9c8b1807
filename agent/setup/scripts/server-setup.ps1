<#
  Tarvenhold main-server setup. Windows PowerShell 5.1, plain ASCII.

  The agent writes this file as server-setup.ps1 into its data directory and
  runs it as the local system account:
    powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass
                   -File server-setup.ps1 -ConfigPath server-setup.json

  It switches Remote Desktop on, prepares the group "Tarvenhold Users" with
  the Remote Desktop sign-in right, schedules the nightly backup and ends by
  printing one line, "TARVENHOLD_CHECKS " and a compact JSON array of checks
  ({"name", "ok", "info"}), whatever happened. No firewall rule is changed.
#>
param(
    [Parameter(Mandatory = $true)]
    [string]$ConfigPath
)

$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'

# A missing or unreadable configuration ends the script here, before the main
# block: no checks line, and the agent reports that setup did not finish.
$config = Get-Content -LiteralPath $ConfigPath -Raw -Encoding UTF8 | ConvertFrom-Json

$checks = New-Object System.Collections.ArrayList

function Add-Check {
    param([string]$Name, [bool]$Ok, [string]$Info = '')
    [void]$checks.Add([ordered]@{ name = $Name; ok = $Ok; info = $Info })
}

# Runs a program with its output (standard output and standard error)
# discarded and returns its exit code. Windows PowerShell 5.1 turns a native
# program's standard error into errors, which "Stop" would make fatal.
function Invoke-Quiet {
    param([string]$FilePath, [string[]]$ArgumentList)
    $ErrorActionPreference = 'Continue'
    & $FilePath @ArgumentList 2>&1 | Out-Null
    return $LASTEXITCODE
}

$tvHome = Join-Path $env:ProgramData 'Tarvenhold'
$groupName = 'Tarvenhold Users'
$taskName = 'Tarvenhold Backup'

$lsaSource = @'
using System;
using System.Runtime.InteropServices;
using System.Security.Principal;

public static class TarvenholdLsa
{
    [StructLayout(LayoutKind.Sequential)]
    private struct LSA_UNICODE_STRING
    {
        public ushort Length;
        public ushort MaximumLength;
        public IntPtr Buffer;
    }

    [StructLayout(LayoutKind.Sequential)]
    private struct LSA_OBJECT_ATTRIBUTES
    {
        public int Length;
        public IntPtr RootDirectory;
        public IntPtr ObjectName;
        public uint Attributes;
        public IntPtr SecurityDescriptor;
        public IntPtr SecurityQualityOfService;
    }

    [DllImport("advapi32.dll")]
    private static extern uint LsaOpenPolicy(IntPtr systemName, ref LSA_OBJECT_ATTRIBUTES objectAttributes, uint desiredAccess, out IntPtr policyHandle);

    [DllImport("advapi32.dll")]
    private static extern uint LsaAddAccountRights(IntPtr policyHandle, byte[] accountSid, LSA_UNICODE_STRING[] userRights, uint countOfRights);

    [DllImport("advapi32.dll")]
    private static extern uint LsaClose(IntPtr objectHandle);

    [DllImport("advapi32.dll")]
    private static extern int LsaNtStatusToWinError(uint status);

    public static void AddAccountRight(string sidText, string right)
    {
        LSA_OBJECT_ATTRIBUTES attributes = new LSA_OBJECT_ATTRIBUTES();
        attributes.Length = Marshal.SizeOf(typeof(LSA_OBJECT_ATTRIBUTES));
        IntPtr policy;
        uint status = LsaOpenPolicy(IntPtr.Zero, ref attributes, 0x000F0FFF, out policy);
        if (status != 0)
        {
            throw new Exception("LsaOpenPolicy failed: " + LsaNtStatusToWinError(status));
        }
        try
        {
            SecurityIdentifier sid = new SecurityIdentifier(sidText);
            byte[] sidBytes = new byte[sid.BinaryLength];
            sid.GetBinaryForm(sidBytes, 0);

            LSA_UNICODE_STRING[] rights = new LSA_UNICODE_STRING[1];
            rights[0].Buffer = Marshal.StringToHGlobalUni(right);
            rights[0].Length = (ushort)(right.Length * 2);
            rights[0].MaximumLength = (ushort)(right.Length * 2 + 2);
            try
            {
                status = LsaAddAccountRights(policy, sidBytes, rights, 1);
            }
            finally
            {
                Marshal.FreeHGlobal(rights[0].Buffer);
            }
            if (status != 0)
            {
                throw new Exception("LsaAddAccountRights failed: " + LsaNtStatusToWinError(status));
            }
        }
        finally
        {
            LsaClose(policy);
        }
    }
}
'@

try {
    # 1. Product folder.
    if (-not (Test-Path -LiteralPath $tvHome)) {
        New-Item -ItemType Directory -Path $tvHome -Force | Out-Null
    }

    # 2. Windows edition. "Home" is tested first, whatever the product type.
    $os = Get-CimInstance -ClassName Win32_OperatingSystem
    $caption = ([string]$os.Caption).Trim()
    $isServer = ([int]$os.ProductType -ne 1)
    if ($caption -match 'home') {
        Add-Check 'Windows edition' $true ($caption + ': fine for testing, use Pro or Server for customers')
    } elseif (-not $isServer) {
        Add-Check 'Windows edition' $true ($caption + ': one remote user at a time; use Windows Server for several')
    } else {
        Add-Check 'Windows edition' $true $caption
    }

    # 3. Remote Desktop.
    $tsKey = 'HKLM:\SYSTEM\CurrentControlSet\Control\Terminal Server'
    $rdpKey = $tsKey + '\WinStations\RDP-Tcp'
    Set-ItemProperty -Path $tsKey -Name 'fDenyTSConnections' -Value 0 -Type DWord
    Set-ItemProperty -Path $rdpKey -Name 'UserAuthentication' -Value 1 -Type DWord
    try { Set-Service -Name 'TermService' -StartupType Automatic -ErrorAction Stop } catch { }
    try { Start-Service -Name 'TermService' -ErrorAction Stop } catch { }

    $port = 0
    try { $port = [int](Get-ItemProperty -Path $rdpKey -Name 'PortNumber' -ErrorAction Stop).PortNumber } catch { $port = 0 }
    if (-not $port) { $port = 3389 }

    # Up to 30 tries, 2 seconds apart; TermService is restarted on the 13th.
    $listening = $false
    for ($attempt = 0; $attempt -lt 30; $attempt++) {
        $listeners = $null
        try { $listeners = Get-NetTCPConnection -LocalPort $port -State Listen -ErrorAction Stop } catch { $listeners = $null }
        if ($listeners) {
            $listening = $true
            break
        }
        if ($attempt -eq 12) {
            try { Restart-Service -Name 'TermService' -Force -ErrorAction Stop } catch { }
        }
        Start-Sleep -Seconds 2
    }
    if ($listening) {
        Add-Check ('Remote Desktop listening on port ' + $port) $true
    } else {
        Add-Check ('Remote Desktop listening on port ' + $port) $false 'This edition of Windows may not include a Remote Desktop host'
    }

    $portalPorts = @($config.ports | Where-Object { $null -ne $_ } | ForEach-Object { $_ -as [int] })
    if ($listening -and ($portalPorts -notcontains $port)) {
        Add-Check 'Remote Desktop port in the portal' $false ('Add ' + $port + " to the business's ports in the portal")
    }

    if ($isServer) {
        $feature = Get-WindowsFeature -Name 'RDS-RD-Server'
        if ($feature -and $feature.Installed) {
            Add-Check 'Multi-user Remote Desktop role' $true
        } else {
            $install = Install-WindowsFeature -Name 'RDS-RD-Server' -IncludeManagementTools -WarningAction SilentlyContinue
            if ([string]$install.RestartNeeded -eq 'Yes') {
                $roleInfo = 'Installed; restart this server to finish'
            } else {
                $roleInfo = 'Installed'
            }
            Add-Check 'Multi-user Remote Desktop role' ([bool]$install.Success) $roleInfo
        }
        # Per-user licensing. The key is created only when missing: New-Item
        # -Force on an existing registry key would replace it and lose the
        # other policy values in it.
        $policyKey = 'HKLM:\SOFTWARE\Policies\Microsoft\Windows NT\Terminal Services'
        if (-not (Test-Path -LiteralPath $policyKey)) {
            New-Item -Path $policyKey -Force | Out-Null
        }
        Set-ItemProperty -Path $policyKey -Name 'LicensingMode' -Value 4 -Type DWord
    }

    # 4. Branch users.
    $group = $null
    try { $group = Get-LocalGroup -Name $groupName -ErrorAction Stop } catch { $group = $null }
    if (-not $group) {
        $group = New-LocalGroup -Name $groupName -Description 'Branch staff who sign in over Tarvenhold'
    }
    $groupSid = $group.SID.Value

    $rdUsers = $null
    try { $rdUsers = Get-LocalGroup -SID 'S-1-5-32-555' -ErrorAction Stop } catch { $rdUsers = $null }
    if ($rdUsers) {
        $rdMembers = @()
        try { $rdMembers = @(Get-LocalGroupMember -SID 'S-1-5-32-555' -ErrorAction Stop) } catch { $rdMembers = @() }
        $isMember = @($rdMembers | Where-Object { $_.SID -and $_.SID.Value -eq $groupSid }).Count -gt 0
        if (-not $isMember) {
            # Best effort: Windows may refuse a local group inside another
            # local group, and the look-up above can fail on a member whose
            # account was deleted. What counts is the sign-in right granted
            # below and verified afterwards; Add-BranchUser.ps1 also puts each
            # branch account into Remote Desktop Users itself.
            try { Add-LocalGroupMember -SID 'S-1-5-32-555' -Member $group -ErrorAction Stop } catch { }
        }
    }

    if (-not ('TarvenholdLsa' -as [type])) {
        Add-Type -TypeDefinition $lsaSource
    }
    [TarvenholdLsa]::AddAccountRight($groupSid, 'SeRemoteInteractiveLogonRight')

    # Exported into the product folder, which only SYSTEM and Administrators
    # may open, under a fresh name: never a fixed name in a shared folder.
    $rightsFile = Join-Path $tvHome ('tarvenhold-rights-' + [guid]::NewGuid().ToString('N') + '.inf')
    [void](Invoke-Quiet 'secedit.exe' @('/export', '/cfg', $rightsFile, '/areas', 'USER_RIGHTS'))
    $rightLine = (@(Get-Content -LiteralPath $rightsFile | Where-Object { $_ -like 'SeRemoteInteractiveLogonRight*' }) -join ' ')
    Remove-Item -LiteralPath $rightsFile -Force -ErrorAction SilentlyContinue
    $canSignIn = $rightLine.Contains($groupSid) -or $rightLine.Contains($groupName) -or ($rdUsers -and $rightLine.Contains('S-1-5-32-555'))

    $memberCount = 0
    try { $memberCount = @(Get-LocalGroupMember -Group $groupName -ErrorAction Stop).Count } catch { $memberCount = 0 }
    $addUserScript = Join-Path $tvHome 'Add-BranchUser.ps1'
    Add-Check 'Branch users may sign in with Remote Desktop' ([bool]$canSignIn) ([string]$memberCount + ' branch login(s). Add more with powershell -ExecutionPolicy Bypass -File "' + $addUserScript + '" -UserName NAME')

    # 5. Nightly backup.
    $backupScript = Join-Path $tvHome 'backup.ps1'
    $folders = @($config.backupPaths | Where-Object { $_ } | ForEach-Object { [string]$_ })
    if ($folders.Count -gt 0 -and (Test-Path -LiteralPath $backupScript)) {
        $action = New-ScheduledTaskAction -Execute 'powershell.exe' -Argument ('-NoProfile -ExecutionPolicy Bypass -File "' + $backupScript + '"')
        $trigger = New-ScheduledTaskTrigger -Daily -At '23:30'
        $principal = New-ScheduledTaskPrincipal -UserId 'SYSTEM' -LogonType ServiceAccount -RunLevel Highest
        $settings = New-ScheduledTaskSettingsSet -StartWhenAvailable -ExecutionTimeLimit (New-TimeSpan -Hours 4)
        Register-ScheduledTask -TaskName $taskName -Action $action -Trigger $trigger -Principal $principal -Settings $settings -Force | Out-Null

        $taskExists = [bool](Get-ScheduledTask -TaskName $taskName -ErrorAction SilentlyContinue)
        $missing = @($folders | Where-Object { -not (Test-Path -LiteralPath $_) })
        if ($missing.Count -gt 0) {
            $backupInfo = 'Every night at 23:30. Not found yet: ' + ($missing -join ', ')
        } else {
            $backupInfo = 'Every night at 23:30 into C:\TarvenholdBackups'
        }
        Add-Check 'Nightly backup' $taskExists $backupInfo
    } elseif (Get-ScheduledTask -TaskName $taskName -ErrorAction SilentlyContinue) {
        Unregister-ScheduledTask -TaskName $taskName -Confirm:$false
    }

    # 6. Only the local system account and administrators may read the
    # product folder (agent.json holds the agent secret). The accounts are
    # named by SID (S-1-5-18 is SYSTEM, S-1-5-32-544 Administrators) so that
    # localized Windows finds them too.
    [void](Invoke-Quiet 'icacls.exe' @($tvHome, '/inheritance:r', '/grant:r', '*S-1-5-18:(OI)(CI)F', '*S-1-5-32-544:(OI)(CI)F'))
} catch {
    $failure = $_.Exception
    # A .NET method's exception reaches PowerShell wrapped; show its own text.
    if ($failure -is [System.Management.Automation.MethodInvocationException] -and $failure.InnerException) {
        $failure = $failure.InnerException
    }
    Add-Check 'Setup' $false $failure.Message
} finally {
    if ($checks.Count -eq 0) {
        Add-Check 'Setup' $false 'setup stopped before its first check'
    }
    $json = ConvertTo-Json -InputObject @($checks) -Compress -Depth 4
    # Characters outside ASCII (a localized edition name, an error text) are
    # written as \u escapes, so the line reads the same whatever the console's
    # code page is.
    $json = [regex]::Replace($json, '[^\x00-\x7F]', { param($m) '\u{0:x4}' -f [int][char]$m.Value })
    Write-Output ('TARVENHOLD_CHECKS ' + $json)
}
